// A transfer that outlives one call: the easy object's code is driven here
// through libcurl's multi interface directly, the way a multi object will
// drive it, and values the script replaces between two curl_multi_perform
// calls must stay alive until the transfer ends (removed from the multi
// handle).  Under the sanitizer build a freed value read by libcurl is a
// heap-use-after-free report.
// links: core
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <stdlib.h>

#include <string>

#include "binding/binding.h"
#include "cabundle/cabundle.h"
#include "easy/easy.h"
#include "form/form.h"
#include "mime/mime.h"
#include "tests/unit/fake_plugin/host_fixture.h"

// The transfers here need no certificate bundle.
CURL *quib::NewEasyHandle() { return curl_easy_init(); }

namespace {

// The one multi handle of the running test. The multi_ commands receive only the script state, so
// they reach it here; SetUp creates it and TearDown clears it.
CURLM *g_multi = nullptr;

quib::EasyObject *EasyAt(ScriptState *L, int n) { return quib::CheckEasy(L, n); }

// multi_add(e): the transfer starts and outlives this call.
int32_t MultiAdd(ScriptState *L) {
    quib::EasyObject *easy = EasyAt(L, 1);
    // Begins comes before the handle joins the multi handle, and MultiRemove calls the matching
    // end after taking it out. The object is thus marked as in transfer for the whole time libcurl
    // may read its values.
    quib::EasyTransferBegins(easy);
    // The script gets libcurl's code as a number, and drive() insists on 0, which is CURLM_OK.
    quib::PushInt(L, curl_multi_add_handle(g_multi, easy->handle));
    return 1;
}

// multi_step(e): one curl_multi_perform with e's callbacks on this state;
// returns the number of running transfers.
int32_t MultiStep(ScriptState *L) {
    quib::EasyObject *easy = EasyAt(L, 1);
    int running = 0;
    int numfds = 0;
    // Waits up to 50 ms for socket activity, so that the loop in drive() does not use up its step
    // limit by spinning.
    curl_multi_wait(g_multi, NULL, 0, 50, &numfds);
    // The data, progress and read callbacks of the scripts run inside curl_multi_perform, so the
    // call goes through EasyCall with this call's state. The lambda writes the transfer count into
    // running by reference.
    CURLMcode code = quib::EasyCall(L, easy, quib::CallMode::kNormal,
                                    [&] { return curl_multi_perform(g_multi, &running); });
    // A count of running transfers is never negative, so -1 can stand for failure, and drive()
    // asserts on it.
    if (code != CURLM_OK)
        quib::PushInt(L, -1);
    else
        quib::PushInt(L, running);
    return 1;
}

// multi_remove(e): the transfer ends.
int32_t MultiRemove(ScriptState *L) {
    quib::EasyObject *easy = EasyAt(L, 1);
    quib::PushInt(L, curl_multi_remove_handle(g_multi, easy->handle));
    // Only after the handle has left the multi handle may values held for the transfer be let go.
    // The code pushed above is the command's result, so it has to be still on top of the stack
    // when this returns.
    quib::EasyTransferEnded(L, easy);
    return 1;
}

// Puts the binding together inside the test instead of loading the plugin: host API, error codes,
// object types and commands are set up by hand. The multi_ commands stand beside the real Easy and
// Form commands, so scripts can change an object between two steps.
class EasyInFlight : public standin_test::HostTest {
protected:
    void SetUp() override {
        // The base set-up goes first, since the registrations below work on its host and script
        // state.
        HostTest::SetUp();
        quib::g_host = vorlaine::Api();
        quib::g_required = 1;
        const SystemApi &sys = standin_test::System();
        // The codes are handed out at run time, so they must be stored before a script can make
        // the binding raise one of them. The %d in a text takes the argument number.
        quib::g_errors.generic = sys.RegisterError("%s");
        quib::g_errors.value_expected = sys.RegisterError("Value expected in argument %d!");
        quib::g_errors.array_expected = sys.RegisterError("Array expected in argument %d!");
        quib::g_errors.data_too_big = sys.RegisterError("Data length too big in argument %d!");
        quib::g_errors.method_missing =
            sys.RegisterError("Method not found in object in argument %d!");
        quib::g_errors.invalid_object_type = sys.RegisterError("Invalid object type!");
        quib::g_errors.httppost_expected =
            sys.RegisterError("HTTPPost object expected in argument %d!");
        quib::g_errors.mime_expected = sys.RegisterError("MIME object expected in argument %d!");
        quib::g_errors.mimepart_expected =
            sys.RegisterError("MIME part object expected in argument %d!");
        curl_global_init(CURL_GLOBAL_ALL);
        g_multi = curl_multi_init();
        // The types must exist before a script creates objects of them. The two MIME types get no
        // command of their own here; scripts reach them through e:mime() and m:addpart().
        RegisterType(quib::kTypeEasy, quib::kEasyMethods);
        RegisterType(quib::kTypeForm, quib::kFormMethods);
        RegisterType(quib::kTypeMime, quib::kMimeMethods);
        RegisterType(quib::kTypeMimePart, quib::kMimePartMethods);
        Define("Easy", quib::EasyCommand);
        Define("Form", quib::FormCommand);
        Define("multi_add", MultiAdd);
        Define("multi_step", MultiStep);
        Define("multi_remove", MultiRemove);
        const char *port = getenv("QUIB_HTTP_PORT");
        // The fixture needs the local test server. A fatal failure in SetUp makes GoogleTest skip
        // the test body, so no script runs without a URL.
        ASSERT_NE(port, nullptr) << "run under tests/fixtures/with_servers.py";
        Run(std::string("URL = 'http://127.0.0.1:") + port + "'");
    }

    // The order matters: the host closes first, so script objects that own libcurl handles can be
    // cleaned up while the multi handle and libcurl still exist. The global cleanup comes last.
    void TearDown() override {
        host_.Close();
        curl_multi_cleanup(g_multi);
        g_multi = nullptr;
        curl_global_cleanup();
    }

    // A type's metatable, as the host makes it from the method table.
    void RegisterType(const char *type_name, const CommandEntry *methods) {
        // The metatable stays at the bottom and the table of methods above it while the loop runs.
        // The loop ends at the row with a null name.
        luaL_newmetatable(L_, type_name);
        lua_newtable(L_);
        for (const CommandEntry *row = methods; row->name != nullptr; ++row) {
            host_.PushCommand(L_, row->function);
            // Lua looks for metamethods such as __gc in the metatable itself and not through
            // __index, so these rows are stored in both tables. With the function and its copy
            // pushed, the metatable is at -4; the setfield pops the copy, which leaves the methods
            // table at -2 for the next store.
            if (strncmp(row->name, "__", 2) == 0) {
                lua_pushvalue(L_, -1);
                lua_setfield(L_, -4, row->name);
            }
            lua_setfield(L_, -2, row->name);
        }
        // Making the methods table the __index lets e:setopt_url(...) find its function. This pops
        // that table, and the last pop removes the metatable, which stays registered under the
        // type's name.
        lua_setfield(L_, -2, "__index");
        lua_pop(L_, 1);
    }
};

// Drives e until its transfer is over; `between` runs once, after the
// first step for which ready() holds (after the first step without one).
const char kDrive[] = R"lua(
function drive(e, between, ready)
  check_add = multi_add(e)
  assert(check_add == 0, "added: " .. tostring(check_add))
  local steps = 0
  repeat
    local running = multi_step(e)
    assert(running >= 0, "multi_perform failed")
    steps = steps + 1
    if between and (not ready or ready()) then
      between()
      between = nil
    end
    assert(steps < 100000, "the transfer never ended")
  until running == 0
  assert(multi_remove(e) == 0)
  return steps
end
)lua";

// The body is 4 MiB, 4194303 letters and one digit, so that it cannot be sent in one step; the
// check for more than two steps confirms that the replacement came while data was still going out.
// Setting first to nil and collecting twice leaves the easy object as the only possible keeper of
// the old string. The later perform() must send the ten replacement bytes.
TEST_F(EasyInFlight, PostDataReplacedMidTransferStaysUntilItEnds) {
    Run(kDrive);
    Run(R"lua(
        local size = 4 * 1024 * 1024
        local answer = {}
        -- Made at run time, so only the easy object keeps it.
        local first = string.rep("a", size - 1) .. tostring(os.time() % 10)
        local e = Easy({ url = URL .. "/echo", writefunction = function(d) answer[#answer + 1] = d end })
        e:setopt_postfields(first)
        first = nil
        local steps = drive(e, function()
          -- The request is still being sent: replace and drop the data.
          e:setopt_postfields(string.rep("b", 10))
          collectgarbage("collect")
          collectgarbage("collect")
        end)
        assert(steps > 2, "the upload took several steps: " .. steps)
        local text = table.concat(answer)
        assert(text:find('"body_len": ' .. size, 1, true), "the whole first body arrived: " .. text:sub(1, 200))
        assert(text:find(string.rep("a", 1000), 1, true), "its bytes as they were")
        assert(not text:find('"body": "b', 1, true), "not the replacement")

        -- Once the transfer has ended the replacement is libcurl's post data.
        answer = {}
        e:perform()
        assert(table.concat(answer):find('"body": "bbbbbbbbbb"', 1, true), table.concat(answer):sub(1, 300))
        e:close()
        collectgarbage("collect")
    )lua");
}

// The large body keeps the transfer going, and the progress function records how much was
// uploaded. The swap waits until that is above zero, so the request is under way when the header
// list is replaced and reset is tried. pcall catches the refusal, whose message must contain (93).
// Afterwards a short body is enough to see that the second list is used and that reset returns the
// object.
TEST_F(EasyInFlight, ListsReplacedMidTransferWaitAndResetIsRefused) {
    Run(kDrive);
    Run(R"lua(
        local answer = {}
        local e = Easy({ url = URL .. "/echo", writefunction = function(d) answer[#answer + 1] = d end })
        e:setopt_httpheader({ [0] = "X-First: " .. string.rep("1", 64) })
        e:setopt_postfields(string.rep("p", 4 * 1024 * 1024))
        local refused, sent = nil, 0
        e:setopt_noprogress(0)
        e:setopt_progressfunction(function(_, _, _, ulnow) sent = ulnow end)
        drive(e, function()
          e:setopt_httpheader({ [0] = "X-Second: 2" })
          collectgarbage("collect")
          refused = select(2, pcall(e.reset, e))
        end, function() return sent > 0 end)
        assert(tostring(refused and refused.message):find("(93)", 1, true), "reset refused: " .. tostring(refused))
        assert(table.concat(answer):find('"x-first"', 1, true), "the first header list was sent")
        -- After the transfer the new list is libcurl's, and reset works.
        answer = {}
        e:unsetopt_progressfunction():setopt_postfields("x"):perform()
        assert(table.concat(answer):find('"x-second"', 1, true), "the second header list next")
        assert(e:reset() == e)
        e:close()
        collectgarbage("collect")
    )lua");
}

}  // namespace

// A MIME body and a form that a transfer sends between two multi steps:
// the easy object keeps them, their parts do not change, a free waits for
// the end, and everything libcurl reads arrives.
TEST_F(EasyInFlight, BodiesSentMidTransferStayWhole) {
    // Both halves wait until the stream function has been called and has handed out bytes, so the
    // changes hit a body that is being read. Unsetting the body, changing a part and adding one
    // must each fail with (43), while free() is accepted, and the script then drops its
    // references. The lengths prove that nothing was cut: 2097152 bytes for each stream, and
    // 100000 letters plus one digit, 100001, for the data part.
    Run(kDrive);
    Run(R"lua(
        local size = 2 * 1024 * 1024
        local answer = {}
        local e = Easy({ url = URL .. "/multipart", writefunction = function(d) answer[#answer + 1] = d end })
        local m = e:mime()
        local left = size
        local part = m:addpart():name("streamed"):data(function(wanted)
          local n = math.min(wanted, left)
          left = left - n
          return string.rep("s", n)
        end, size)
        m:addpart():name("data"):data(string.rep("d", 100000) .. tostring(os.time() % 10))
        e:setopt_mimepost(m)
        local refused = {}
        local function try(name, fn) refused[name] = select(2, pcall(fn)) end
        drive(e, function()
          try("unset", function() return e:unsetopt_mimepost() end)
          try("data", function() return part:data("other") end)
          try("addpart", function() return m:addpart() end)
          m:free()
          m, part = nil, nil
          collectgarbage("collect")
          collectgarbage("collect")
        end, function() return left < size end)
        for _, name in ipairs({ "unset", "data", "addpart" }) do
          assert(tostring(refused[name] and refused[name].message):find("(43)", 1, true),
                 name .. " refused: " .. tostring(refused[name]))
        end
        local text = table.concat(answer)
        assert(text:find('"body_len": ' .. size, 1, true), "the streamed part arrived whole: " .. text:sub(1, 300))
        assert(text:find('"body_len": 100001', 1, true), "the data part arrived whole")
        e:close()

        -- A form freed between two steps: its stream is still read.
        answer = {}
        local f = Form()
        local sent = 0
        f:addstream("s", size, function(wanted)
          local n = math.min(wanted, size - sent)
          sent = sent + n
          return string.rep("f", n)
        end)
        local e2 = Easy({ url = URL .. "/multipart", httppost = f,
                          writefunction = function(d) answer[#answer + 1] = d end })
        drive(e2, function()
          refused.form = select(2, pcall(e2.unsetopt_httppost, e2))
          f:free()
          f = nil
          collectgarbage("collect")
        end, function() return sent > 0 end)
        assert(tostring(refused.form and refused.form.message):find("(43)", 1, true), tostring(refused.form))
        assert(table.concat(answer):find('"body_len": ' .. size, 1, true), table.concat(answer):sub(1, 300))
        e2:close()
        collectgarbage("collect")
    )lua");
}
