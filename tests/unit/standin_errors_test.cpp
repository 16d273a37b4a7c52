// Host errors as scripts see them: error objects with code and message,
// "%d" filled from SetErrorArgument and "%s" from SetErrorText (each
// consumed by the error that shows it), tostring giving the message, and
// the registered-message ids.
#include <string>

#include "tests/unit/fake_plugin/host_fixture.h"

namespace {

using standin_test::HostTest;
using standin_test::Script;
using standin_test::System;

// fail(code [, argument [, text]]): sets what is given, returns the code
int32_t Fail(ScriptState *L) {
    const ScriptApi &S = Script();
    // A nil or absent argument leaves the pending value alone, which is how fail(GENERIC, nil,
    // text) sets a text without an argument. The types are tested strictly, so a numeric string in
    // second place is not taken as a number.
    if (S.lua_type(L, 2) == SCRIPT_TNUMBER)
        System().SetErrorArgument((int32_t)S.lua_tonumber(L, 2));
    if (S.lua_type(L, 3) == SCRIPT_TSTRING) System().SetErrorText(S.lua_tostring(L, 3));
    // The host tells results from errors by this number: IsErrorObject below returns 1 for one
    // pushed result, while 1140 returned here reaches the script as an error.
    return (int32_t)S.lua_tonumber(L, 1);
}

// raise(code [, argument [, text]]): the same through RaiseError
int32_t Raise(ScriptState *L) {
    // Fail runs first, as part of working out the call's arguments, so the argument and the text
    // are already set when RaiseError is entered.
    Script().RaiseError(L, Fail(L));
    return 0;
}

class ErrorTest : public HostTest {
protected:
    // The base SetUp goes first, as Define and host_ come from the base fixture. This runs before
    // each test; registering a message again gives its old id, so the repeats don't use up new
    // ones. The scripts get the ids as globals, since they are known only at run time.
    void SetUp() override {
        HostTest::SetUp();
        Define("fail", Fail);
        Define("raise", Raise);
        generic_ = System().RegisterError("%s");
        with_argument_ = System().RegisterError("Thing expected in argument %d!");
        ASSERT_TRUE(host_.RunString("GENERIC = " + std::to_string(generic_) +
                                    "; WITH_ARGUMENT = " + std::to_string(with_argument_)));
    }

    int32_t generic_ = 0;
    int32_t with_argument_ = 0;
};

TEST_F(ErrorTest, ErrorObjectsCarryCodeMessageAndTostring) {
    // Runs the same checks on a returned code and on RaiseError, so both ways must build the same
    // kind of object. Scripts may rely on the metatable being the one in the registry.
    Run(R"lua(
        for _, f in ipairs({fail, raise}) do
            local ok, e = pcall(f, 1140, 3)
            assert(not ok and type(e) == "table", "an error object")
            assert(e.code == 1140, "code " .. tostring(e.code))
            assert(e.message == "Wrong object type in argument 3!", e.message)
            assert(tostring(e) == e.message, "tostring gives the message")
            assert(getmetatable(e).__name == "vorlaine.error", "a recognisable metatable")
            assert(getmetatable(e) == debug.getregistry()["vorlaine.error"])
        end
    )lua");
}

TEST_F(ErrorTest, HostErrorNumbersHaveTheirTexts) {
    // The codes in the second loop are held to less than those in the table: they must keep their
    // number and have a message without "Host error" in it.
    Run(R"lua(
        local cases = {
            {1000, nil, "Out of memory!"},
            {1060, 4, "Too many arguments; unexpected value in argument 4!"},
            {1139, 2, "String or nil expected in argument 2!"},
            {1140, 1, "Wrong object type in argument 1!"},
            {1185, 3, "Required argument 3 missing!"},
            {1422, nil, "Network operation would block!"},
            {1423, nil, "Connection closed by peer!"},
        }
        for _, c in ipairs(cases) do
            local _, e = pcall(fail, c[1], c[2])
            assert(e.code == c[1] and e.message == c[3], c[1] .. ": " .. e.message)
        end
        for _, code in ipairs({1424, 1430, 1623, 1624}) do
            local _, e = pcall(fail, code)
            assert(e.code == code and not e.message:find("Host error", 1, true), e.message)
        end
    )lua");
}

TEST_F(ErrorTest, TheArgumentIsConsumedByTheNextError) {
    // The argument lasts for one error, shown or not. The 5 is used up by the first, so the next
    // shows "?"; the 7 goes with error 1000, whose text has no "%d", and again "?" follows.
    Run(R"lua(
        local _, e = pcall(fail, WITH_ARGUMENT, 5)
        assert(e.message == "Thing expected in argument 5!", e.message)
        _, e = pcall(fail, WITH_ARGUMENT)
        assert(e.message == "Thing expected in argument ?!", "no stale argument: " .. e.message)
        -- an error without "%d" consumes it too
        pcall(fail, 1000, 7)
        _, e = pcall(fail, WITH_ARGUMENT)
        assert(e.message == "Thing expected in argument ?!", e.message)
    )lua");
}

TEST_F(ErrorTest, TheTextWaitsForTheNextErrorThatShowsIt) {
    // Unlike the argument, a text outlives errors that have no place for it: "kept" is set with
    // 1140, which has no "%s", and appears with the next GENERIC. With no text waiting the message
    // is "Unknown error". The last case shows that a text is put in once and not read as a format.
    Run(R"lua(
        local _, e = pcall(fail, GENERIC, nil, "Couldn't connect to server! (7)")
        assert(e.code == GENERIC and e.message == "Couldn't connect to server! (7)", e.message)
        _, e = pcall(fail, GENERIC)
        assert(e.message == "Unknown error", "the text was consumed: " .. e.message)
        -- an error without "%s" leaves the text for the next one with it
        pcall(fail, 1140, 1, "kept")
        _, e = pcall(raise, GENERIC)
        assert(e.message == "kept", e.message)
        -- "%" sequences in the text are shown as they are
        _, e = pcall(fail, GENERIC, nil, "100%d %s done")
        assert(e.message == "100%d %s done", e.message)
    )lua");
}

TEST(ErrorRegistry, TheSameMessageKeepsItsIdAndIdsStayInTheirRange) {
    // The first two messages are equal to the letter, so they must share an id; the third differs
    // and gets its own. Both ends of the range are allowed ids.
    int32_t first = standin_test::System().RegisterError("Registry test message %d!");
    int32_t again = standin_test::System().RegisterError("Registry test message %d!");
    int32_t other = standin_test::System().RegisterError("Another registry test message!");
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    for (int32_t id : {first, other}) {
        EXPECT_GE(id, HOST_REGISTERED_FIRST);
        EXPECT_LE(id, HOST_REGISTERED_LAST);
    }
    // The template comes back with its "%d" unfilled. An id that has no message gives null, which
    // holds for the last one as long as the tests haven't filled the range.
    EXPECT_STREQ(vorlaine::ErrorTemplate(first), "Registry test message %d!");
    EXPECT_EQ(vorlaine::ErrorTemplate(HOST_REGISTERED_LAST), nullptr);
}

int32_t IsErrorObject(ScriptState *L) {
    // The answer is pushed as 1 or 0, so the script compares it with a number; in Lua a plain 0
    // would count as true.
    Script().lua_pushnumber(L, vorlaine::IsHostErrorObject(vorlaine::AsLua(L), 1) ? 1 : 0);
    return 1;
}

TEST_F(ErrorTest, IsHostErrorObjectTellsErrorObjectsFromOtherTables) {
    Define("is_error_object", IsErrorObject);
    // The second table has the right fields but was not made by the host, so code and message
    // alone don't make an error object.
    Run(R"lua(
        local _, e = pcall(fail, 1000)
        assert(is_error_object(e) == 1)
        assert(is_error_object({code = 1000, message = "x"}) == 0)
        assert(is_error_object("text") == 0)
    )lua");
}

}  // namespace
