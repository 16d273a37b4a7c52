// The vorlaine runner's conveniences with the real plugin: where an
// uncaught error happened, -e, a script on standard input, --version and
// --servers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The status stays -1 unless the child exits by itself with a code, so a runner killed by a
// signal, or one that was never forked, cannot match an expected exit status.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads in binary so that the text is compared byte for byte. A file that cannot be opened gives
// an empty string and no failure of its own.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces any earlier content. The stream is closed when the function returns, so a child started
// afterwards reads the complete text.
void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class RunnerTest : public ::testing::Test {
protected:
    // A variable that is set but empty counts as unset; otherwise the paths built from dir_ would
    // start at the root directory.
    void SetUp() override {
        const char *tmp = getenv("QUIB_TEST_TMP");
        dir_ = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }

    // Names are fixed, so a second Run in the same test overwrites the three stream files of the
    // first. The Outcome holds copies of the text, which keeps earlier results usable, but two
    // runs in one directory must not overlap in time.
    std::string Path(const std::string &name) { return dir_ + "/runner-" + name; }

    // Runs vorlaine with these arguments and the text as standard input.
    Outcome Run(const std::vector<std::string> &args, const std::string &input = "") {
        std::string in = Path("stdin"), out = Path("stdout"), err = Path("stderr");
        WriteFile(in, input);
        pid_t child = fork();
        if (child == 0) {
            // These changes happen after the fork and so touch only the child. Values from the
            // caller's shell do not reach the runner, while the test process keeps its own
            // environment.
            unsetenv("VORLAINE_PLUGIN");
            unsetenv("LUA_PATH");
            int in_fd = open(in.c_str(), O_RDONLY);
            int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // _exit ends the child without running the exit handlers or flushing the stdio buffers
            // it inherited from the test process, which would print their content twice. 126 marks
            // a failed redirection and 127 a failed exec, so the two can be told apart in the
            // status.
            if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
            dup2(in_fd, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            // The first word is argv[0]; the plugin option comes before the test's own arguments,
            // so a script name and what follows it stay last.
            std::vector<std::string> words = {VORLAINE_EXECUTABLE, "--plugin", QUIB_PLUGIN_PATH};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char *> argv;
            // The pointers lead into the strings of words, so words must not be changed or resized
            // from here until execv. Taking &word[0] gives the writable char * that execv's
            // argument type asks for.
            for (std::string &word : words) argv.push_back(&word[0]);
            // execv finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            // On success execv does not return, so the line after it runs only when the executable
            // could not be started.
            execv(VORLAINE_EXECUTABLE, argv.data());
            _exit(127);
        }
        Outcome outcome;
        int raw = 0;
        if (child > 0 && waitpid(child, &raw, 0) == child && WIFEXITED(raw))
            outcome.status = WEXITSTATUS(raw);
        // The files are read after waitpid, when the child has ended and its output is complete.
        outcome.out = ReadFile(out);
        outcome.err = ReadFile(err);
        return outcome;
    }

    std::string dir_;
};

TEST_F(RunnerTest, UncaughtPluginErrorShowsTheScriptPositionAndATraceback) {
    std::string script = Path("failing.lua");
    WriteFile(script,
              "local quib = require('quib')\n"
              "local function set_headers(e)\n"
              "  e:setopt_httpheader({[1] = 'X-One: 1'})\n"
              "end\n"
              "set_headers(quib.Easy())\n");
    Outcome outcome = Run({script});
    EXPECT_EQ(outcome.status, 1);
    // The host error itself has no position: the runner adds the line of
    // the script that made the failing call.
    EXPECT_TRUE(Contains(outcome.err, "runner-failing.lua:3: Array expected in argument 2!\n"))
        << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, "stack traceback:")) << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, "in function 'set_headers'")) << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, "runner-failing.lua:5: in main chunk")) << outcome.err;

    // An error() string keeps its own position, once.
    Outcome raised = Run({"-e", "local function f() error('boom') end f()"});
    EXPECT_EQ(raised.status, 1);
    EXPECT_TRUE(Contains(raised.err, "(command line):1: boom\nstack traceback:")) << raised.err;
    // Looks for the position written twice, which would appear if the runner put its own position
    // before a message that already carries one.
    EXPECT_FALSE(Contains(raised.err, "(command line):1: (command line):1:")) << raised.err;
}

TEST_F(RunnerTest, AnErrorRaisedInACallbackShowsTheCallbacksFrames) {
    // The text is 11 bytes long with its newline, which is the block size that the error message
    // reports below.
    std::string body = Path("body.txt");
    WriteFile(body, "some bytes\n");
    std::string script = Path("callback.lua");
    WriteFile(script,
              "local quib = require('quib')\n"
              "local function check_block(block)\n"
              "  if RAISE_TABLE then error({ block = block }) end\n"
              "  error('bad block: ' .. #block)\n"
              "end\n"
              "local e = quib.Easy{url = 'file://" +
                  body +
                  "'}\n"
                  "e:setopt_writefunction(function(block) check_block(block) return #block end)\n"
                  "e:perform()\n");
    Outcome outcome = Run({script});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(Contains(outcome.err, "runner-callback.lua:4: bad block: 11\nstack traceback:\n"))
        << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, "runner-callback.lua:4: in function 'check_block'"))
        << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, "runner-callback.lua:7: in function <")) << outcome.err;
    // The traceback has to run from the callback through the plugin's perform and on to the main
    // chunk, so the frames that were live at the moment of the error must be recorded before the
    // stack unwinds.
    EXPECT_TRUE(Contains(outcome.err, "in function 'perform'")) << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, "runner-callback.lua:8: in main chunk")) << outcome.err;

    // An error value without a position is placed where the callback raised it.
    Outcome table = Run({"-e", "RAISE_TABLE = true", script});
    EXPECT_EQ(table.status, 1);
    EXPECT_TRUE(Contains(table.err, "runner-callback.lua:3: (error object is a table value)\n"))
        << table.err;
    EXPECT_TRUE(Contains(table.err, "runner-callback.lua:3: in function 'check_block'"))
        << table.err;
}

TEST_F(RunnerTest, CodeFromOptionsAndStandardInput) {
    // The expected output is compared whole, while err is only a part that has to appear in the
    // error text.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *input;
        int status;
        const char *out;
        const char *err;
    };
    // The first case gives 21 only if both chunks share their globals, since x is set in one and
    // read in the other. In the second, the dash itself becomes arg[0], and a and b arrive as the
    // two varargs.
    const Case cases[] = {
        {"-e chunks run in order", {"-e", "x = 20", "-e", "print(x + 1)"}, "", 0, "21\n", ""},
        {"-e then a script from stdin with arguments",
         {"-e", "prefix = '>'", "-", "a", "b"},
         "print(prefix, arg[0], select('#', ...), ...)",
         0,
         ">\t-\t2\ta\tb\n",
         ""},
        {"the plugin is there for -e",
         {"-e", "print(type(require('quib').Easy))"},
         "",
         0,
         "function\n",
         ""},
        {"a syntax error on stdin", {"-"}, "x = = 1", 1, "", "stdin:1:"},
        {"-e without code", {"-e"}, "", 2, "", "-e needs some code"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = Run(c.args, c.input);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_TRUE(Contains(outcome.err, c.err)) << outcome.err;
    }
}

TEST_F(RunnerTest, VersionNamesRunnerPluginAndLibcurl) {
    Outcome outcome = Run({"--version"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Only the beginning of each version line is compared, so the rest of a line may differ
    // between builds. The leading newline in the next two checks ties those names to the start of
    // a line.
    EXPECT_TRUE(Contains(outcome.out, "vorlaine 1.1 (stand-in Vorlaine host 9.0")) << outcome.out;
    EXPECT_TRUE(Contains(outcome.out, "\nqUIB 2.0 (29.04.23")) << outcome.out;
    EXPECT_TRUE(Contains(outcome.out, "\nlibcurl/7.")) << outcome.out;
}

TEST_F(RunnerTest, ServersOptionStartsWhatTheScriptAsksFor) {
    // The marker is assembled so that this file itself asks for nothing.
    std::string marker = std::string("-- servers") + ": ftp";
    std::string script = Path("servers.lua");
    WriteFile(script,
              marker +
                  "\nprint(os.getenv('QUIB_FTP_PORT') ~= nil, os.getenv('QUIB_NGINX_PORT') ~= nil,"
                  " os.getenv('QUIB_HTTP_PORT') ~= os.getenv('OUTER_HTTP_PORT'))\n"
                  "print(require('check') ~= nil)\n");
    // The child inherits this copy of the test's own port under another name, so the script can
    // show that --servers gave it a different HTTP server.
    setenv("OUTER_HTTP_PORT", getenv("QUIB_HTTP_PORT") != nullptr ? getenv("QUIB_HTTP_PORT") : "",
           1);
    Outcome outcome = Run({"--servers", script});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // FTP from the script's line, its own fresh HTTP server, the test
    // helper modules on the path.
    EXPECT_EQ(outcome.out, "true\tfalse\ttrue\ntrue\n") << outcome.err;

    // Here the server is named on the command line, and there is only an -e chunk and no script
    // file whose marker could ask for it.
    Outcome listed = Run({"--servers=nginx", "-e", "print(os.getenv('QUIB_NGINX_PORT') ~= nil)"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "true\n") << listed.err;
}

}  // namespace
