// The vorlaine command as a user runs it: exit statuses and messages,
// `arg`, os.exit, the allocation check and failure injection through the
// environment, which plugin it loads, and that the script engine and then
// the plugin are closed on every way out (the fake plugin logs its events
// to the file FAKE_PLUGIN_LOG names).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// What one run left behind. status stays -1 when the fork fails or a signal ends the child, so a
// crash cannot be mistaken for any expected exit status, which is 0 or more.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::string log;
};

// A file that cannot be opened reads as an empty string, so a run that wrote no log gives an empty
// log and the checks on it fail in the ordinary way. Binary mode matters because the program and
// the plugin are copied through here too.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// An empty part is found at position 0 of any text, so an expected "" passes whatever was printed.
bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The size test has to come first: with a text shorter than the tail the subtraction would wrap
// around and compare would throw.
bool EndsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Gives each test its own temporary directory. Files made in it should get their names from Path,
// because TearDown removes just the recorded names and rmdir fails on a directory that still holds
// something.
class VorlaineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the directory would be made at the root of
        // the file system.
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorlaine-test-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
        // pattern.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        dir_ = buffer.data();
    }
    void TearDown() override {
        // A name asked for several times is listed several times; the later unlink calls fail
        // harmlessly, as do those for names whose file was not created.
        for (const std::string &file : files_) unlink(file.c_str());
        rmdir(dir_.c_str());
    }

    // Records the name for removal but creates nothing.
    std::string Path(const std::string &name) {
        std::string path = dir_ + "/" + name;
        files_.push_back(path);
        return path;
    }

    // Every script has the same file name, which is what the expected "script.lua:1:" messages
    // rely on. A second call in one test overwrites the first script.
    std::string Script(const std::string &code) {
        std::string path = Path("script.lua");
        WriteFile(path, code);
        return path;
    }

    // Runs the program with exactly these arguments and environment
    // additions; the variables that steer the host are cleared first.
    Outcome Run(const std::string &program, const std::vector<std::string> &args, const Env &env) {
        // Each run in a test reuses these three files; the Outcome holds copies of their contents,
        // so earlier outcomes stay valid after later runs.
        std::string out = Path("stdout"), err = Path("stderr"), log = Path("events.log");
        // The two output files are truncated when opened below, but the log is written by the
        // plugin. Without this, a run that logs nothing would show the events of the run before.
        unlink(log.c_str());
        pid_t child = fork();
        if (child == 0) {
            // This happens in the child, so the test process keeps its own environment, and before
            // the additions below, so that a case can still set any of these variables itself.
            for (const char *name :
                 {"VORLAINE_PLUGIN", "VORLAINE_LEAK_CHECK", "VORLAINE_FAIL_ALLOC",
                  "FAKE_PLUGIN_REQUIRE_FAILS", "FAKE_PLUGIN_MIN_HOST"}) {
                unsetenv(name);
            }
            setenv("FAKE_PLUGIN_LOG", log.c_str(), 1);
            for (const auto &pair : env) setenv(pair.first.c_str(), pair.second.c_str(), 1);
            int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Standard input is empty, so a program that reads it gets end of file instead of
            // waiting on the terminal of whoever runs the tests.
            int null_fd = open("/dev/null", O_RDONLY);
            // _exit skips the exit handlers and stdio buffers inherited from the test process,
            // which exit would run and flush a second time. 126 and 127 (execv failed) follow the
            // shell's convention and differ from the statuses the tests expect.
            if (out_fd < 0 || err_fd < 0 || null_fd < 0) _exit(126);
            dup2(null_fd, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            // The pointers refer to the strings in program and args, which outlive the execv call.
            // execv wants non-const pointers and a null pointer at the end.
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(program.c_str()));
            for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        Outcome outcome;
        int raw = 0;
        // Waiting for the child comes before the files are read, so that they are complete.
        if (child > 0 && waitpid(child, &raw, 0) == child && WIFEXITED(raw))
            outcome.status = WEXITSTATUS(raw);
        outcome.out = ReadFile(out);
        outcome.err = ReadFile(err);
        outcome.log = ReadFile(log);
        return outcome;
    }

    // The extra arguments follow the script's path and so reach the script: with {"one", "two"} it
    // sees arg[1] as "one" and arg[2] as "two".
    Outcome RunScript(const std::string &code, const std::vector<std::string> &extra,
                      const Env &env) {
        std::vector<std::string> args = {"--plugin", VORLAINE_FAKE_PLUGIN, Script(code)};
        args.insert(args.end(), extra.begin(), extra.end());
        return Run(VORLAINE_EXECUTABLE, args, env);
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(VorlaineTest, EveryWayOutClosesTheEngineThenThePlugin) {
    struct Case {
        const char *name;
        const char *script;
        std::vector<std::string> args;
        Env env;
        int status;
        const char *out;  // must appear on stdout ("" for anything)
        const char *err;  // must appear on stderr
        // Text that must be absent from stdout. It cannot be "", which every output contains; rows
        // with nothing to exclude use "never", a word their scripts do not print.
        const char *not_out;
    };
    // Each script first makes an object with quib.New(1), whose collection is the gc(1) event
    // looked for in the log. The os.exit row inside pcall checks that the exit is not caught like
    // an error: status 3, with "before" printed and "after" not. In the arguments row the match
    // strips the directory from arg[0], and select counts the two extra arguments.
    const Case cases[] = {
        {"normal end", "quib.New(1) print('done')", {}, {}, 0, "done\n", "", "never"},
        {"script error",
         "quib.New(1) error('boom')",
         {},
         {},
         1,
         "",
         "script.lua:1: boom\n",
         "never"},
        {"error value with __tostring",
         "quib.New(1) error(setmetatable({}, {__tostring = function() return 'custom text' end}))",
         {},
         {},
         1,
         "",
         "custom text\n",
         "never"},
        {"host error",
         "quib.New(1) quib.Ping()",
         {},
         {},
         1,
         "",
         "You need to require the fake plugin first!\n",
         "never"},
        {"os.exit inside pcall",
         "quib.New(1) print('before') pcall(os.exit, 3) print('after')",
         {},
         {},
         3,
         "before\n",
         "",
         "after"},
        {"os.exit(true)", "quib.New(1) os.exit(true)", {}, {}, 0, "", "", "never"},
        {"os.exit(false)", "quib.New(1) os.exit(false)", {}, {}, 1, "", "", "never"},
        {"os.exit in a coroutine",
         "quib.New(1) coroutine.wrap(function() os.exit(4) end)()",
         {},
         {},
         4,
         "",
         "",
         "never"},
        {"require that fails",
         "quib.New(1) require('quib')",
         {},
         {{"FAKE_PLUGIN_REQUIRE_FAILS", "1"}},
         1,
         "",
         "Fake start failed!\n",
         "never"},
        {"arguments",
         "quib.New(1) print(arg[0]:match('[^/]*$'), arg[1], arg[2], select('#', ...), ...)",
         {"one", "two"},
         {},
         0,
         "script.lua\tone\ttwo\t2\tone\ttwo\n",
         "",
         "never"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = RunScript(c.script, c.args, c.env);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_TRUE(Contains(outcome.out, c.out)) << outcome.out;
        EXPECT_TRUE(Contains(outcome.err, c.err)) << outcome.err;
        EXPECT_FALSE(Contains(outcome.out, c.not_out)) << outcome.out;
        // Order is the point here: gc(1) shows the engine being closed while the plugin is still
        // there to finalize its object, and ClosePlugin must be the last event. Earlier events are
        // allowed.
        EXPECT_TRUE(EndsWith(outcome.log, "gc(1)\nClosePlugin\n")) << outcome.log;
    }
}

TEST_F(VorlaineTest, ScriptsThatCannotRunReportWhy) {
    // The chunk fails to compile, so no object is made and ClosePlugin alone is expected at the
    // end of the log.
    Outcome syntax = RunScript("x = = 1", {}, {});
    EXPECT_EQ(syntax.status, 1);
    EXPECT_TRUE(Contains(syntax.err, "script.lua:1:")) << syntax.err;
    EXPECT_TRUE(EndsWith(syntax.log, "ClosePlugin\n")) << syntax.log;

    // The path is built without Path because the file must not exist and needs no removal.
    Outcome missing =
        Run(VORLAINE_EXECUTABLE, {"--plugin", VORLAINE_FAKE_PLUGIN, dir_ + "/none.lua"}, {});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(Contains(missing.err, "none.lua")) << missing.err;

    // Wrong usage has status 2, apart from the 1 of a script that fails or cannot be loaded.
    Outcome usage = Run(VORLAINE_EXECUTABLE, {}, {});
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(Contains(usage.err, "usage: vorlaine")) << usage.err;
}

TEST_F(VorlaineTest, LeakCheckTurnsUnreleasedHostMemoryIntoAFailure) {
    // The script drops the result of Alloc and ends normally, so a status of 1 can come from the
    // check alone. The report gives the tag, the number of blocks and their total size.
    const char *leaky = "quib.Alloc(10, 'leaky')";
    Outcome checked = RunScript(leaky, {}, {{"VORLAINE_LEAK_CHECK", "1"}});
    EXPECT_EQ(checked.status, 1);
    EXPECT_TRUE(Contains(checked.err, "tag \"leaky\": 1 (10 bytes)")) << checked.err;
    EXPECT_TRUE(EndsWith(checked.log, "ClosePlugin\n"));

    Outcome unchecked = RunScript(leaky, {}, {});
    EXPECT_EQ(unchecked.status, 0) << "without the check a leak is only reported";
    EXPECT_TRUE(Contains(unchecked.err, "\"leaky\"")) << unchecked.err;

    Outcome clean =
        RunScript("quib.Free(quib.Alloc(10, 'fine'))", {}, {{"VORLAINE_LEAK_CHECK", "1"}});
    EXPECT_EQ(clean.status, 0) << clean.err;
    // Exactly empty, so released memory must not even be mentioned.
    EXPECT_EQ(clean.err, "");

    Outcome exited =
        RunScript("quib.Alloc(3, 'at exit') os.exit(0)", {}, {{"VORLAINE_LEAK_CHECK", "1"}});
    EXPECT_EQ(exited.status, 1) << "os.exit is checked as well";
}

TEST_F(VorlaineTest, FailAllocMakesTheNthAllocationFail) {
    // With 2, the second Alloc gives nil while the first and third succeed, so the failure strikes
    // once and later allocations work again. All three comparisons print true. The leak check is
    // on as well: with a and c freed, status 0 shows that the failed allocation does not count as
    // a leak.
    Outcome outcome = RunScript(
        "local a, b, c = quib.Alloc(1, 'a'), quib.Alloc(1, 'b'), quib.Alloc(1, 'c')\n"
        "print(a ~= nil, b == nil, c ~= nil)\n"
        "quib.Free(a) quib.Free(c)\n",
        {}, {{"VORLAINE_FAIL_ALLOC", "2"}, {"VORLAINE_LEAK_CHECK", "1"}});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "true\ttrue\ttrue\n");
}

TEST_F(VorlaineTest, ThePluginComesFromTheOptionTheEnvironmentOrBesideTheProgram) {
    // The first value tells whether the registry holds a non-empty table under a name starting
    // with quib.vlx; "or {}" keeps next from failing when there is none. The second shows that the
    // plugin's constants arrived.
    const char *probe =
        "print(next(debug.getregistry()['quib.vlx.thing'] or {}) ~= nil, quib.FAKE_ONE)";
    std::string script = Script(probe);

    Outcome from_env =
        Run(VORLAINE_EXECUTABLE, {script}, {{"VORLAINE_PLUGIN", VORLAINE_FAKE_PLUGIN}});
    EXPECT_EQ(from_env.status, 0) << from_env.err;
    EXPECT_EQ(from_env.out, "false\t1\n");

    // The variable names a file that does not exist, so success proves that it was not used.
    Outcome option_wins = Run(VORLAINE_EXECUTABLE, {"--plugin", VORLAINE_FAKE_PLUGIN, script},
                              {{"VORLAINE_PLUGIN", "/nonexistent/other.vlx"}});
    EXPECT_EQ(option_wins.status, 0) << option_wins.err;

    // A copy of the program with the plugin beside it as quib.vlx: the
    // type names then start with that file name.
    std::string program = Path("vorlaine");
    std::string plugin = Path("quib.vlx");
    WriteFile(program, ReadFile(VORLAINE_EXECUTABLE));
    WriteFile(plugin, ReadFile(VORLAINE_FAKE_PLUGIN));
    // WriteFile creates a plain file without execute permission, and execv would refuse the copy.
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    Outcome beside = Run(program, {script}, {});
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(beside.out, "true\t1\n");

    Outcome missing =
        Run(VORLAINE_EXECUTABLE, {"--plugin", "/nonexistent/missing.vlx", script}, {});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(Contains(missing.err, "cannot load plugin /nonexistent/missing.vlx"))
        << missing.err;
}

// A small heap is not collected over and over while a script makes large
// short-lived strings: the collector waits for some MiB of allocation.  A
// script that sets its own pause gets that pause.
TEST_F(VorlaineTest, TheCollectorWaitsForAFloorOfAllocationUnlessTheScriptSetsItsPause) {
    // arm makes a proxy whose finalizer counts a collection and arms the next one, so cycles grows
    // by one per completed cycle. churn first collects and resets the count, so earlier garbage
    // does not matter. churn(1.5) runs 48 rounds of two 16 KiB strings, 1.5 MiB in all, and keeps
    // just the last two results.
    Outcome outcome = RunScript(
        "local cycles = 0\n"
        "local function arm()\n"
        "  local p = newproxy(true)\n"
        "  getmetatable(p).__gc = function() cycles = cycles + 1 arm() end\n"
        "end\n"
        "local function churn(mib)\n"
        "  collectgarbage('collect')\n"
        "  cycles = 0\n"
        "  local keep = {}\n"
        "  for i = 1, mib * 32 do keep[i % 2] = string.rep('x', 16384) .. i end\n"  // two strings a round
        "  return cycles\n"
        "end\n"
        "arm()\n"
        "local paced = churn(1.5)\n"
        "collectgarbage('setpause', 200)\n"
        "local own = churn(1.5)\n"
        "local kept = collectgarbage('setpause', 150)\n"
        "print(paced, own, kept)\n",
        {}, {});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    int paced = -1, own = -1, kept = -1;
    ASSERT_EQ(sscanf(outcome.out.c_str(), "%d %d %d", &paced, &own, &kept), 3) << outcome.out;
    EXPECT_LE(paced, 1) << "1.5 MiB of 16 KiB strings with the host's pace";
    // A pause of 200 starts a new cycle once memory has doubled since the last one, which for a
    // small heap happens several times within 1.5 MiB.
    EXPECT_GE(own, 4) << "the same with the engine's default pause, set by the script";
    // setpause returns the value it replaces, so 200 here means the host did not put back its own
    // pause during the second churn.
    EXPECT_EQ(kept, 200) << "the script's pause stays";
}

}  // namespace
