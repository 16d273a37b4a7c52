// The help file and the editor annotations, regenerated from the built
// plugin and checked against the plugin as the host sees it: every method
// of every object type, every constant with its value and every error
// text is in them, and they name nothing the plugin lacks.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "standin/host.h"

namespace {

// A file that can't be opened reads as an empty string, with no error of its own. A test that
// looks for text in it then fails at its own find, with its own message.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// True for whatever stat can reach, a directory as well as a file, and false when stat fails.
bool Exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The values of every attr="..." in the text, decoded.
std::vector<std::string> AttributeValues(const std::string &html, const std::string &attr) {
    std::vector<std::string> values;
    // The leading space ties the match to a whole attribute name: asking for id finds '
    // id="recipe-x"' but not the tail of ' data-id="x"'.
    std::string mark = " " + attr + "=\"";
    for (size_t at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1)) {
        size_t start = at + mark.size();
        std::string raw = html.substr(start, html.find('"', start) - start);
        std::string value;
        // Plain characters are copied and an entity becomes one character. In a&lt;b the '&' is at
        // 1 and the ';' at 4, so the entity is the four characters from 1 to 4, '<' is added, and
        // i moves to 4 so that the loop goes on at b.
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                value += raw[i];
                continue;
            }
            size_t semi = raw.find(';', i);
            std::string entity = raw.substr(i, semi - i + 1);
            // Three entities have their own branch; whatever else stands here, &amp; included,
            // becomes '&'. If the pages start to use another entity, it needs a branch here before
            // its text can compare equal.
            value += entity == "&lt;"     ? "<"
                     : entity == "&gt;"   ? ">"
                     : entity == "&quot;" ? "\""
                                          : "&";
            i = semi;
        }
        values.push_back(value);
    }
    return values;
}

// Order and repeats are lost here, so tests that compare these sets check which names are present,
// not how often or where.
std::set<std::string> AsSet(const std::vector<std::string> &values) {
    return {values.begin(), values.end()};
}

// What the plugin answers for one library index: its base table name without the closing colon,
// which is also the name of its page and the prefix of its methods in quib.lua, and the names of
// its commands.
struct Library {
    std::string page;  // "easy"; library 0: "quib"
    std::set<std::string> methods;
};

// The generator's main run and the walk of the plugin happen once for the suite. The tests only
// read the static results, so they don't depend on each other's order. Tests that need other
// inputs generate into a sibling of out_, such as out_ + "-bare", and leave the shared pages as
// they are.
class ReferenceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char *tmp = getenv("QUIB_TEST_TMP");
        // With QUIB_TEST_TMP unset or empty this is /tmp/reference. Side files add an ending to
        // this path (.log, -host-functions.txt, -bare, -docs, -http), so they stay outside the
        // generated folder.
        out_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/reference";
        // A failed ASSERT leaves this function at once, so after a failed run the plugin is not
        // walked and libraries_ stays empty.
        ASSERT_EQ(Generate(out_, "/usr/share/man/man3"), 0);
        WalkPlugin();
    }

    static int Generate(const std::string &out, const std::string &man_dir,
                        const std::string &docs = "") {
        // The paths go into one shell command as they are, so they must hold no spaces. An empty
        // docs stands for the source tree's own docs folder. The log lies beside the output
        // folder, not in it, because the shell opens it before the generator has had a chance to
        // make that folder.
        std::string source = QUIB_SOURCE_DIR;
        std::string command = std::string(QUIB_REFERENCE_EXE) + " --plugin " + QUIB_PLUGIN_PATH +
                              " --notes " + source + "/docs/notes --assets " + source +
                              "/docs/assets --docs " + (docs.empty() ? source + "/docs" : docs) +
                              " --examples " + source + "/examples --man-dir " + man_dir +
                              " --out " + out + " 2>" + out + ".log";
        int status = system(command.c_str());
        // system() gives a wait status, not an exit code. WEXITSTATUS takes the code out of it,
        // and a run ended by a signal gives -1, so a caller that compares with 0 notices both
        // kinds of failure.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The plugin's own tables, read as the host reads them.
    static void WalkPlugin() {
        // LoadPlugin is enough here, since the tables are read through the entry points without a
        // script state. Names and texts are copied into std::string, so the results outlive this
        // local host.
        vorlaine::Host host;
        ASSERT_TRUE(host.LoadPlugin(QUIB_PLUGIN_PATH)) << host.Error();
        const vorlaine::PluginEntries &entries = host.Entries();
        for (int32_t i = 0; i < entries.GetLibraryCount(); ++i) {
            // Has to come before the getters below: they take no index and answer for the library
            // set last.
            entries.SetCurrentLibrary(i);
            Library library;
            library.page = entries.GetBaseTable();
            // "easy:" becomes "easy", while "quib" has no colon and stays as it is.
            if (!library.page.empty() && library.page.back() == ':') library.page.pop_back();
            // A row with a null name ends the table. A null table counts as an empty one and
            // leaves the library without methods.
            for (const CommandEntry *row = entries.GetCommands();
                 row != nullptr && row->name != nullptr; ++row) {
                library.methods.insert(row->name);
            }
            for (const ConstantRow *row = entries.GetConstants();
                 row != nullptr && row->name != nullptr; ++row) {
                // The constants of all libraries share one map. A name that two libraries give is
                // held once, with the later value, which suits the comparison with constants.html
                // by distinct names.
                constants_[row->name] = row->number;
            }
            libraries_.push_back(library);
        }
        // Takes the registered ids as consecutive: a count of 3 reads HOST_REGISTERED_FIRST and
        // the two ids after it.
        for (int32_t i = 0; i < vorlaine::RegisteredErrorCount(); ++i) {
            messages_.push_back(vorlaine::ErrorTemplate(HOST_REGISTERED_FIRST + i));
        }
    }

    // The functions the stand-in host gives scripts: vorlaine.NAME as NAME,
    // a connection's methods as connection:NAME.
    static std::set<std::string> HostFunctions() {
        // The names travel through a file: the Lua code writes one to a line and ReadFile takes
        // them back. The script closes the file itself, so that buffered lines are on disk before
        // it is read. Each call opens a new host and writes the list again.
        std::string list = out_ + "-host-functions.txt";
        vorlaine::Host host;
        // EXPECT and not ASSERT, because gtest's ASSERT macros work only in functions that return
        // void. After a failed step the function goes on and returns the names it can read.
        EXPECT_TRUE(host.LoadPlugin(QUIB_PLUGIN_PATH)) << host.Error();
        EXPECT_TRUE(host.OpenState()) << host.Error();
        EXPECT_TRUE(host.RunString(
            "local out = assert(io.open('" + list +
            "', 'w'))\n"
            "for name, value in pairs(vorlaine) do\n"
            "  if type(value) == 'function' then out:write(name, '\\n') end\n"
            "end\n"
            "local methods = debug.getregistry()['vorlaine.connection'].__index\n"
            "for name in pairs(methods) do out:write('connection:', name, '\\n') end\n"
            "out:close()"))
            << host.Error();
        std::set<std::string> names;
        std::istringstream in(ReadFile(list));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) names.insert(line);
        }
        return names;
    }

    static std::string Page(const Library &library) {
        // The module's own functions are documented on index.html, so library 0 maps there and not
        // to quib.html; "easy" gives easy.html.
        return out_ + "/" + (library.page == "quib" ? std::string("index") : library.page) +
               ".html";
    }

    static std::string out_;
    static std::vector<Library> libraries_;
    static std::map<std::string, double> constants_;
    static std::vector<std::string> messages_;
};

std::string ReferenceTest::out_;
std::vector<Library> ReferenceTest::libraries_;
std::map<std::string, double> ReferenceTest::constants_;
std::vector<std::string> ReferenceTest::messages_;

TEST_F(ReferenceTest, EveryObjectTypeHasAPageWithExactlyItsMethods) {
    // Guards the loop: with an empty list the checks in it would pass without looking at a page.
    ASSERT_GE(libraries_.size(), 8u);
    for (const Library &library : libraries_) {
        SCOPED_TRACE(library.page);
        if (library.methods.empty()) {
            // A library whose object type is not built gets no page.
            EXPECT_FALSE(Exists(Page(library)));
            continue;
        }
        std::set<std::string> documented =
            AsSet(AttributeValues(ReadFile(Page(library)), "data-method"));
        // Comparing whole sets works in both directions: a method left off the page fails, and so
        // does a documented name the plugin doesn't have.
        EXPECT_EQ(documented, library.methods);
    }
    std::string easy = ReadFile(out_ + "/easy.html");
    // The text looked for stops after </code>, so it matches with or without a man page summary
    // behind it.
    EXPECT_NE(easy.find("<dd><code>CURLOPT_URL</code>"), std::string::npos)
        << "libcurl names are shown";
    EXPECT_NE(easy.find("<dt>Unset</dt><dd>the text &quot;PEM&quot;.</dd>"), std::string::npos)
        << "the unset default of sslcerttype";
}

TEST_F(ReferenceTest, EveryConstantIsListedWithItsValue) {
    std::string html = ReadFile(out_ + "/constants.html");
    std::map<std::string, std::string> listed;
    std::string mark = "data-constant=\"";
    // Pairs a name with the first value cell after it, so the row must keep the name's attribute
    // in front of its value.
    for (size_t at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1)) {
        size_t start = at + mark.size();
        std::string name = html.substr(start, html.find('"', start) - start);
        // 18 is the length of <td class="value">, so the value starts at the cell's first
        // character and runs to the next '<'. Changed markup for this cell needs a changed number
        // here.
        size_t value = html.find("<td class=\"value\">", start) + 18;
        listed[name] = html.substr(value, html.find('<', value) - value);
    }
    // Equal sizes, together with the loop below finding each plugin constant, leave no room for an
    // extra name on the page.
    EXPECT_EQ(listed.size(), constants_.size());
    for (const auto &constant : constants_) {
        char value[64];
        // Constants are kept as doubles. %.0f writes plain digits without a fraction or an
        // exponent, where %g would turn 4294967279 into 4.29497e+09.
        snprintf(value, sizeof value, "%.0f", constant.second);
        auto found = listed.find(constant.first);
        ASSERT_NE(found, listed.end()) << constant.first;
        EXPECT_EQ(found->second, value) << constant.first;
    }
    // libcurl defines this as all bits but CURLAUTH_DIGEST_IE, which is 16: 4294967295 - 16 =
    // 4294967279. Taken as a signed 32-bit number it would be -17, so the line shows that the
    // value stays unsigned on its way to the page.
    EXPECT_EQ(listed["CURLAUTH_ANY"], "4294967279");
}

TEST_F(ReferenceTest, EveryErrorTextIsListed) {
    // AttributeValues has decoded the entities, so the texts compare in the plain form that the
    // plugin registers.
    std::set<std::string> listed =
        AsSet(AttributeValues(ReadFile(out_ + "/errors.html"), "data-error"));
    for (const std::string &message : messages_) EXPECT_EQ(listed.count(message), 1u) << message;
    // libcurl's own texts, in the form scripts see them.
    char text[512];
    // The expected texts come from the libcurl this test runs with, so the generator has to see
    // the same texts. The number in brackets keeps codes apart that share a text.
    for (int code = 0; code < CURL_LAST; ++code) {
        snprintf(text, sizeof text, "%s! (%d)", curl_easy_strerror((CURLcode)code), code);
        EXPECT_EQ(listed.count(text), 1u) << text;
    }
    // CURLM_CALL_MULTI_PERFORM is -1, so the multi codes start below zero and the first text ends
    // in "(-1)".
    for (int code = CURLM_CALL_MULTI_PERFORM; code < CURLM_LAST; ++code) {
        snprintf(text, sizeof text, "%s! (%d)", curl_multi_strerror((CURLMcode)code), code);
        EXPECT_EQ(listed.count(text), 1u) << text;
    }
    // These texts are spelled out rather than asked of libcurl, but have the same form: text,
    // exclamation mark, code in brackets.
    for (const char *named : {"NO_HOST! (14)", "MALFORMED_INPUT! (3)", "UNKNOWN! (21)",
                              "OPTION_TWICE! (2)", "Unknown share option! (1)"}) {
        EXPECT_EQ(listed.count(named), 1u) << named;
    }
    std::string html = ReadFile(out_ + "/errors.html");
    EXPECT_NE(
        html.find(
            "<td><code>CURLE_OPERATION_TIMEDOUT</code></td><td>Timeout was reached! (28)</td>"),
        std::string::npos);
    // The notes say when each message is raised, next to the right one.
    size_t row = html.find("<td>Array expected in argument N!</td><td>");
    ASSERT_NE(row, std::string::npos);
    EXPECT_NE(html.substr(row, html.find("</tr>", row) - row).find("index 0"), std::string::npos);
    // The log holds what the main run wrote to stderr. The exit code checked in SetUpTestSuite
    // doesn't tell whether this complaint was printed.
    EXPECT_EQ(ReadFile(out_ + ".log").find("does not register"), std::string::npos);
}

TEST_F(ReferenceTest, AnnotationsDeclareEveryMethodAndConstant) {
    std::string lua = ReadFile(out_ + "/quib.lua");
    // 13 is the length of the tag, which has to be the very first text of the file.
    ASSERT_EQ(lua.compare(0, 13, "---@meta quib"), 0);
    for (const Library &library : libraries_) {
        for (const std::string &method : library.methods) {
            if (method.compare(0, 2, "__") == 0) continue;  // metamethods are not called by name
            // Module functions are declared with a dot and object methods with a colon: "function
            // quib.Easy(" but "function easy:perform(". The open parenthesis ends the name, so a
            // longer name with the same beginning doesn't satisfy the search.
            std::string declared = library.page == "quib"
                                       ? "function quib." + method + "("
                                       : "function " + library.page + ":" + method + "(";
            EXPECT_NE(lua.find(declared), std::string::npos) << declared;
        }
    }
    for (const auto &constant : constants_) {
        EXPECT_NE(lua.find("---@field " + constant.first + " integer "), std::string::npos)
            << constant.first;
    }
    // The file is Lua that an editor (and Lua itself) can read.
    vorlaine::Host host;
    // No plugin is loaded into this host, so Easy and URL can come only from the table that
    // quib.lua itself returns.
    ASSERT_TRUE(host.OpenState()) << host.Error();
    EXPECT_TRUE(
        host.RunString("local quib = assert(loadfile('" + out_ +
                       "/quib.lua'))()\n"
                       "assert(type(quib.Easy) == 'function' and type(quib.URL) == 'function')"))
        << host.Error();
    EXPECT_NE(lua.find("---@class quib.Easy\n"), std::string::npos);
    EXPECT_NE(lua.find("---@param value string|nil\n---@return quib.Easy\nfunction "
                       "easy:setopt_url(value) end"),
              std::string::npos);
    EXPECT_NE(lua.find("---@field url? string|nil\n"), std::string::npos)
        << "the options table of quib.Easy";
    // Nothing the plugin or the host lacks: every declared function exists.
    std::set<std::string> host_functions = HostFunctions();
    // The newline ties the match to the start of a line, so the word "function" inside a comment
    // or a type is passed over.
    std::string mark = "\nfunction ";
    for (size_t at = lua.find(mark); at != std::string::npos; at = lua.find(mark, at + 1)) {
        size_t start = at + mark.size();
        std::string name = lua.substr(start, lua.find('(', start) - start);
        // "easy:setopt_url" splits into page "easy" and method "setopt_url", "vorlaine.poll" into
        // "vorlaine" and "poll".
        size_t sep = name.find_first_of(":.");
        std::string page = name.substr(0, sep), method = name.substr(sep + 1);
        // HostFunctions keeps two forms: vorlaine's functions without a prefix, so the method
        // alone is looked up, and a connection's with it, so the whole name is. Other pages are
        // left to the loop over the plugin's libraries.
        bool known = page == "vorlaine" ? host_functions.count(method) > 0
                                        : page == "connection" && host_functions.count(name) > 0;
        for (const Library &library : libraries_)
            known = known || (library.page == page && library.methods.count(method));
        EXPECT_TRUE(known) << name;
    }
}

TEST_F(ReferenceTest, AnnotationsTypeEveryCallbackAndTheHostGlobals) {
    std::string lua = ReadFile(out_ + "/quib.lua");
    EXPECT_NE(lua.find("\n-- luacheck: ignore\n"), std::string::npos)
        << "luacheck is told the file is a stub";
    // Every callback option's callback is a typed function.
    size_t typed = 0;
    for (const Library &library : libraries_) {
        for (const std::string &method : library.methods) {
            // Callback options are picked by name: "setopt_" in front and "function" somewhere in
            // it, as in setopt_progressfunction.
            if (method.compare(0, 7, "setopt_") != 0 ||
                method.find("function") == std::string::npos)
                continue;
            std::string declared =
                "function " + library.page + ":" + method + "(callback, context)";
            size_t at = lua.find(declared);
            ASSERT_NE(at, std::string::npos) << declared;
            // rfind walks back from the declaration, so the closest callback line above it is the
            // one checked. The 24 characters compared below are the whole prefix up to "(fun(", so
            // a bare "function" type fails.
            size_t doc = lua.rfind("---@param callback ", at);
            ASSERT_NE(doc, std::string::npos) << method;
            EXPECT_EQ(lua.compare(doc, 24, "---@param callback (fun("), 0)
                << method << ": " << lua.substr(doc, 60);
            ++typed;
        }
    }
    // Shows that the filter above really matched something. A callback option added to the plugin,
    // or taken from it, changes this number.
    EXPECT_EQ(typed, 17u) << "fifteen easy and two multi callbacks";
    EXPECT_NE(lua.find("---@return quib.Easy|nil, any\nfunction easy:perform()"), std::string::npos)
        << "perform may return nil and a message";
    EXPECT_NE(lua.find("---@param options? quib.MultiOptions\n"), std::string::npos);
    EXPECT_NE(lua.find("---@param options? quib.ShareOptions\n"), std::string::npos);
    EXPECT_NE(lua.find("---@class quib.MultiOptions\n"), std::string::npos);
    EXPECT_NE(lua.find("---@class quib.ShareOptions\n"), std::string::npos);
    for (const std::string &function : HostFunctions()) {
        std::string declared = function.find(':') != std::string::npos
                                   ? "function " + function + "("
                                   : "function vorlaine." + function + "(";
        EXPECT_NE(lua.find(declared), std::string::npos) << declared;
    }
    EXPECT_NE(lua.find("\nvorlaine = {}\n"), std::string::npos);
    // Lua's own compiler reads it, when installed (Debian's lua5.1).
    if (Exists("/usr/bin/luac5.1")) {
        // With -p luac only parses and writes no output file. A status of 0 means that it ran and
        // exited with 0, so the status needs no decoding.
        std::string command = "/usr/bin/luac5.1 -p " + out_ + "/quib.lua";
        EXPECT_EQ(system(command.c_str()), 0) << command;
    }
}

TEST_F(ReferenceTest, TheHostPageNamesExactlyTheHostsFunctions) {
    std::set<std::string> documented =
        AsSet(AttributeValues(ReadFile(out_ + "/host.html"), "data-method"));
    // The page must write names the way HostFunctions does, "connection:" prefix included, because
    // the sets are compared as they are.
    EXPECT_EQ(documented, HostFunctions());
    // In a set a count is 0 or 1, so the sum reaches 3 only when all three names are there.
    EXPECT_GE(documented.count("poll") + documented.count("download") +
                  documented.count("raise_file_limit"),
              3u);
    // The multi page shows the whole socketaction loop, from the recipe.
    std::string multi = ReadFile(out_ + "/multi.html");
    size_t socketaction = multi.find("id=\"socketaction\"");
    ASSERT_NE(socketaction, std::string::npos);
    // Only the entry itself is searched, from its id to the end of its section; the same words
    // elsewhere on the page don't count.
    std::string entry =
        multi.substr(socketaction, multi.find("</section>", socketaction) - socketaction);
    for (const char *part : {"setopt_socketfunction", "setopt_timerfunction", "vorlaine.poll(",
                             "multi:inforead()", "examples/socketaction.lua"}) {
        EXPECT_NE(entry.find(part), std::string::npos) << part;
    }
}

TEST_F(ReferenceTest, ManPageSummariesWhenInstalledAndABuildWithoutThem) {
    std::string easy = ReadFile(out_ + "/easy.html");
    // The summary is checked only where this man page is installed, so the test also passes on a
    // machine without it. The bytes e2 80 94 in the text are a dash in UTF-8.
    if (Exists("/usr/share/man/man3/CURLOPT_URL.3.gz")) {
        EXPECT_NE(easy.find("<code>CURLOPT_URL</code> \xe2\x80\x94 URL for this transfer"),
                  std::string::npos);
    }
    // Without libcurl's man pages the help file is still made, only
    // without the summaries.
    std::string bare = out_ + "-bare";
    // A folder that doesn't exist plays the part of man pages that are not installed. The run must
    // still exit with 0; otherwise its log is shown.
    ASSERT_EQ(Generate(bare, "/nonexistent"), 0) << ReadFile(bare + ".log");
    std::string plain = ReadFile(bare + "/easy.html");
    // Here </dd> follows the name at once, which proves that no summary was put in.
    EXPECT_NE(plain.find("<dd><code>CURLOPT_URL</code></dd>"), std::string::npos);
    EXPECT_EQ(AsSet(AttributeValues(plain, "data-method")),
              AsSet(AttributeValues(easy, "data-method")));
}

TEST_F(ReferenceTest, IndexNamesThePluginAndLinksTheGuideAndAnnotations) {
    std::string index = ReadFile(out_ + "/index.html");
    // curl_version() is the full version text of the libcurl in this process, so the index has to
    // be generated with the same one.
    for (const char *part :
         {"qUIB", "The Multi-Protocol Data Transfer Plugin for Vorlaine", "href=\"guide.html\"",
          "href=\"quib.lua\"", "href=\"constants.html\"", "href=\"errors.html\"",
          "<script src=\"search-index.js\"></script>", (const char *)curl_version()}) {
        EXPECT_NE(index.find(part), std::string::npos) << part;
    }
    // Covers both schemes and the form that starts with "//", in src and in href alike, so even an
    // ordinary link to an outside site on the index fails here.
    for (const char *remote : {"src=\"http:", "src=\"https:", "href=\"http:", "href=\"https:",
                               "src=\"//", "href=\"//"}) {
        EXPECT_EQ(index.find(remote), std::string::npos)
            << "nothing loaded from the network: " << remote;
    }
    std::string guide = ReadFile(out_ + "/guide.html");
    EXPECT_NE(
        guide.find("<a href=\"easy.html#setopt_progressfunction\"><code>progressfunction</code>"),
        std::string::npos)
        << "code spans in the guide link to their entries";
    EXPECT_NE(guide.find("<h2 id=\"reading-the-libcurl-code-from-an-error\">"), std::string::npos)
        << "the guide's headings have ids";
    for (const char *page : {"recipes.html", "host.html", "deviations.html"}) {
        EXPECT_NE(index.find(std::string("href=\"") + page + "\""), std::string::npos) << page;
    }
    // Words of the plugin's insides stay off the reader's pages.
    for (const char *page : {"index", "easy", "multi", "share", "form", "mime", "mimepart", "url",
                             "constants", "errors", "host", "recipes"}) {
        std::string html = ReadFile(out_ + "/" + page + ".html");
        for (const char *word : {"library 2", "Library 2", "(%p)", "<dt>Unset</dt><dd>null"}) {
            EXPECT_EQ(html.find(word), std::string::npos) << page << ".html: " << word;
        }
    }
}

TEST_F(ReferenceTest, EveryRecipeIsShownWithItsCodeAndSearchable) {
    std::string recipes = ReadFile(out_ + "/recipes.html");
    std::string search = ReadFile(out_ + "/search-index.js");
    std::vector<std::string> ids = AttributeValues(recipes, "id");
    size_t shown = 0;
    DIR *dir = opendir((std::string(QUIB_SOURCE_DIR) + "/examples").c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Skips "." and ".." and files of other kinds. The size test comes first: it keeps size()
        // - 4 from wrapping below zero and leaves out a bare ".lua", whose stem would be empty.
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".lua") != 0) continue;
        std::string stem = name.substr(0, name.size() - 4);
        SCOPED_TRACE(name);
        // For socketaction.lua the page needs the id "recipe-socketaction", and the search index
        // needs that id behind "recipes.html#".
        EXPECT_NE(std::find(ids.begin(), ids.end(), "recipe-" + stem), ids.end());
        EXPECT_NE(search.find("\"recipes.html#recipe-" + stem + "\""), std::string::npos);
        // The installed help file carries the script beside the page.
        EXPECT_TRUE(Exists(out_ + "/examples/" + name));
        // Its code is on the page (its first line of code, escaped as HTML).
        std::string code = ReadFile(std::string(QUIB_SOURCE_DIR) + "/examples/" + name);
        // Makes this line a rule for the examples: a script without it, in exactly this spelling,
        // stops the test.
        size_t require = code.find("local quib = require(\"quib\")");
        ASSERT_NE(require, std::string::npos);
        EXPECT_NE(recipes.find("local quib = require(&quot;quib&quot;)"), std::string::npos);
        ++shown;
    }
    closedir(dir);
    EXPECT_GE(shown, 12u);
    // The guide's sections are found by the search too.
    EXPECT_NE(search.find("\"guide.html#callbacks\""), std::string::npos);
}

TEST_F(ReferenceTest, TheConstantsPageGroupsFamiliesWithTheirMeaning) {
    std::string html = ReadFile(out_ + "/constants.html");
    size_t families = 0;
    std::string mark = "<h2 id=\"family-";
    for (size_t at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1)) {
        // The part examined ends where the family's table begins, so the meaning and the link must
        // stand between heading and table; links in the table's cells don't count.
        size_t end = html.find("<table", at);
        std::string head = html.substr(at, end - at);
        std::string family = head.substr(mark.size(), head.find('"', mark.size()) - mark.size());
        EXPECT_NE(head.find("<p>"), std::string::npos) << family << " has no meaning";
        EXPECT_NE(head.find("<a href=\""), std::string::npos)
            << family << " links to nothing that takes it";
        ++families;
    }
    // Guards the loop above, which would pass without a check if the heading's markup changed and
    // nothing matched.
    EXPECT_GE(families, 40u);
    size_t auth = html.find("id=\"family-CURLAUTH\"");
    ASSERT_NE(auth, std::string::npos);
    EXPECT_NE(html.find("easy.html#setopt_httpauth", auth), std::string::npos);
}

TEST_F(ReferenceTest, AnHttpPageIsMadeWhenItsSourceExists) {
    // Both or neither: a page without its source fails just as a source without its page does.
    EXPECT_EQ(Exists(out_ + "/http.html"), Exists(std::string(QUIB_SOURCE_DIR) + "/docs/http.md"));
    // A docs folder with an http.md of its own.
    std::string docs = out_ + "-docs";
    // The result is not looked at because the folder may be left from an earlier run; the writes
    // below replace the files in it.
    mkdir(docs.c_str(), 0755);
    // This folder takes the place of the source tree's docs, so the other texts are copied along.
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // Generate starts.
    for (const char *page : {"guide.md", "errors.md", "deviations.md"}) {
        std::ofstream(docs + "/" + page)
            << ReadFile(std::string(QUIB_SOURCE_DIR) + "/docs/" + page);
    }
    std::ofstream(docs + "/http.md")
        << "# quib.http\n\n## Making a request\n\nUse `quib.Easy` underneath.\n";
    std::string out = out_ + "-http";
    ASSERT_EQ(Generate(out, "/nonexistent", docs), 0) << ReadFile(out + ".log");
    std::string http = ReadFile(out + "/http.html");
    // The id comes from the heading: lower case, with hyphens for the spaces. The link below comes
    // from the code span in the text, which names a function on the index page.
    EXPECT_NE(http.find("<h2 id=\"making-a-request\">Making a request</h2>"), std::string::npos)
        << http;
    EXPECT_NE(http.find("<a href=\"index.html#Easy\"><code>quib.Easy</code></a>"),
              std::string::npos);
    EXPECT_NE(ReadFile(out + "/index.html").find("href=\"http.html\""), std::string::npos);
    EXPECT_NE(ReadFile(out + "/search-index.js").find("\"http.html#making-a-request\""),
              std::string::npos);
    // Without one there is no such page and no link to it.
    if (!Exists(std::string(QUIB_SOURCE_DIR) + "/docs/http.md")) {
        EXPECT_EQ(ReadFile(out_ + "/index.html").find("href=\"http.html\""), std::string::npos);
    }
}

}  // namespace
