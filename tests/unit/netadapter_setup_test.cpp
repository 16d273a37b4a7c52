// OpenConnection as the host calls it: the URL text libcurl is given, the
// request header lines, which body a tag list selects, and the rules of
// the tag list itself.  Each request goes to the loopback server's /echo,
// which answers with what it received.

#include <stdio.h>

#include "tests/unit/netadapter_support.h"

using namespace nettest;

namespace {

// GETs base + suffix through the adapter and returns the server's answer
// (empty when the transfer failed).
std::string Fetch(Tags &tags, int32_t *result = nullptr) {
    Transfer t(Adapter().open("ignored", 0, tags.Items()));
    if (!t.get()) return "";
    std::string body;
    int32_t end = ReceiveAll(t.get(), &body);
    // Written only once the connection has opened. When open returns null, the caller's variable
    // keeps whatever it held before.
    if (result) *result = end;
    // A refused open, a failed transfer and an empty answer all come back as "", so a test that
    // expects something to be absent must first check that the body is not empty.
    return end == CONN_RESULT_END ? body : "";
}

struct UrlCase {
    const char *query;     // appended to /echo?
    bool already_escaped;  // ConnTagUrlEscaped
    const char *expected;  // the query the server saw; null: OpenConnection fails
};

// Without the escaped flag every % is literal text, so "a b%c" becomes "a%20b%25c", with
// lower-case hex digits. With the flag, an escape is decoded when its character may stand bare
// (%41 gives A, %2F gives /) and kept when it may not (%20, %25, %7e). A % followed by just one
// hex digit passes through as it is, while a % followed by none, at the end or before z or another
// %, makes the open fail.
const UrlCase kUrlCases[] = {
    {"a b%c", false, "a%20b%25c"},
    {"a\xe9z", false, "a%e9z"},
    {"t~p+s$,\"<>\\^[]`", false, "t%7ep%2bs%24%2c%22%3c%3e%5c%5e%5b%5d%60"},
    {"plain-text_1.2/3=4&5", false, "plain-text_1.2/3=4&5"},
    {"a%41b", true, "aAb"},
    {"a%2Fb", true, "a/b"},
    {"a%20b", true, "a%20b"},
    {"a%25b", true, "a%25b"},
    {"a%4", true, "a%4"},
    {"a%4Gb", true, "a%4Gb"},
    {"x%61%6A%7e", true, "xaj%7e"},
    {"a%zz", true, nullptr},
    {"a%", true, nullptr},
    {"a%%41", true, nullptr},
};

TEST(NetAdapterSetup, UrlConversionTable) {
    for (const UrlCase &c : kUrlCases) {
        SCOPED_TRACE(std::string("query ") + c.query + (c.already_escaped ? " (escaped)" : ""));
        Tags tags;
        tags.Url(HttpBase() + "/echo?" + c.query);
        // The tag is left out for unescaped rows, so those also cover the default when a host says
        // nothing about escaping.
        if (c.already_escaped) tags.Add(ConnTagUrlEscaped, 1);
        Connection *connection = Adapter().open("ignored", 0, tags.Items());
        if (!c.expected) {
            EXPECT_EQ(connection, nullptr);
            // The failure above does not stop the loop, and no Transfer has taken this connection
            // yet, so it has to be closed by hand before the next row.
            if (connection) Adapter().close(connection);
            continue;
        }
        ASSERT_NE(connection, nullptr);
        Transfer t(connection);
        std::string body;
        ASSERT_EQ(ReceiveAll(connection, &body), CONN_RESULT_END);
        EXPECT_EQ(JsonField(body, "query"), c.expected);
    }
}

// The flags tell whether the server saw the header with exactly the value 1 or 2. A header that
// arrives with extra text in its value counts as missing.
struct HeaderCase {
    const char *text;
    bool has_a, has_b;
};

// A header's text ends at the first CR, and its line ends at the next LF; what has no such ending
// is dropped. In "X-Quib-A: 1\rX-Quib-B: 2\r\n" the first CR closes "X-Quib-A: 1", and everything
// up to the LF is skipped, B included. A last line without CR LF is not sent at all.
const HeaderCase kHeaderCases[] = {
    {"X-Quib-A: 1\r\nX-Quib-B: 2\r\n", true, true},
    {"X-Quib-A: 1\r\nX-Quib-B: 2", true, false},
    {"X-Quib-A: 1", false, false},
    {"X-Quib-A: 1\rX-Quib-B: 2\r\n", true, false},        // no LF after the first CR's line
    {"X-Quib-A: 1\r junk\nX-Quib-B: 2\r\n", true, true},  // CR..LF content dropped
    {"X-Quib-A: 1\r\n", true, false},
    {"", false, false},
};

TEST(NetAdapterSetup, HeaderSplittingTable) {
    for (const HeaderCase &c : kHeaderCases) {
        SCOPED_TRACE(std::string("headers ") + c.text);
        Tags tags;
        tags.Url(HttpBase() + "/echo").Add(ConnTagHeaders, c.text);
        std::string body = Fetch(tags);
        // Rows that expect neither header would otherwise be satisfied by a request that never got
        // an answer.
        ASSERT_NE(body, "");
        EXPECT_EQ(JsonField(body, "x-quib-a") == "1", c.has_a);
        EXPECT_EQ(JsonField(body, "x-quib-b") == "2", c.has_b);
        // Searches the whole answer, so the dropped text may not turn up in another header's name
        // or value either.
        EXPECT_EQ(body.find("junk"), std::string::npos);
    }
}

// A line break inside one header value or line would smuggle a header of
// its own into the request: the connection is refused instead.
struct InjectionCase {
    const char *name;
    uint32_t tag;
    const char *text;
};

// In the ConnTagHeaders rows the LF comes before the CR, so it lies inside a line and does not end
// it: "X-Quib-A: 1\nX-Injected: yes" is a single line here. The last row shows that a good first
// line does not save the list; the whole open is refused.
const InjectionCase kInjectionCases[] = {
    {"content type with CR LF", ConnTagPostContentType, "text/plain\r\nX-Injected: yes"},
    {"content type with LF", ConnTagPostContentType, "text/plain\nX-Injected: yes"},
    {"content type with CR", ConnTagPostContentType, "text/plain\rX-Injected: yes"},
    {"user agent with CR LF", ConnTagUserAgent, "agent\r\nX-Injected: yes"},
    {"user agent with LF", ConnTagUserAgent, "agent\nX-Injected: yes"},
    {"header line with a bare LF", ConnTagHeaders, "X-Quib-A: 1\nX-Injected: yes\r\n"},
    {"second header line with a bare LF", ConnTagHeaders,
     "X-Quib-A: 1\r\nX-Quib-B: 2\nX-Injected: yes\r\n"},
};

TEST(NetAdapterSetup, LineBreaksInsideOneHeaderAreRefused) {
    static const char kData[] = "x=1";
    // Three bytes, without the terminating zero. The size tags carry the address of a 64-bit
    // integer, not the number itself.
    int64_t size = 3;
    for (const InjectionCase &c : kInjectionCases) {
        SCOPED_TRACE(c.name);
        Tags tags;
        tags.Url(HttpBase() + "/echo")
            .Add(ConnTagPostData, kData)
            .Add(ConnTagPostDataSize, &size)
            .Add(c.tag, c.text);
        Connection *connection = Adapter().open("ignored", 0, tags.Items());
        EXPECT_EQ(connection, nullptr);
        // Reached only when the check above has failed. It lets the request finish to show whether
        // the extra header really got to the server.
        if (connection) {
            std::string body;
            ReceiveAll(connection, &body);
            EXPECT_EQ(JsonField(body, "x-injected"), "") << body;
            Adapter().close(connection);
        }
    }
    // Every row has been refused or closed by now, so a count above zero means that an open which
    // gave up halfway kept a block.
    EXPECT_EQ(vorlaine::LiveBlocks("cp"), 0u);
}

TEST(NetAdapterSetup, PostSendsItsBytesAndContentType) {
    static const char kData[] = "field=1&binary=\x01\x02";
    // 17 bytes: 15 of text and the two control bytes, without the terminating zero. The 34 hex
    // digits expected below are these 17 bytes.
    int64_t size = sizeof(kData) - 1;
    Tags tags;
    tags.Url(HttpBase() + "/echo?hex=1")
        .Add(ConnTagPostData, kData)
        .Add(ConnTagPostDataSize, &size)
        .Add(ConnTagPostContentType, "text/x-quib")
        .Add(ConnTagHeaders, "X-Quib-A: 1\r\n");
    std::string body = Fetch(tags);
    EXPECT_EQ(JsonField(body, "method"), "POST");
    EXPECT_EQ(JsonField(body, "body_hex"), "6669656c643d312662696e6172793d0102");
    EXPECT_EQ(JsonField(body, "content-type"), "text/x-quib");
    EXPECT_EQ(JsonField(body, "x-quib-a"), "1");
}

TEST(NetAdapterSetup, PostWithoutSizePostsNothing) {
    Tags tags;
    // With no size tag the length counts as 0 and is not measured from the text. The request is
    // still a POST, only with an empty body.
    tags.Url(HttpBase() + "/echo").Add(ConnTagPostData, "these bytes stay home");
    std::string body = Fetch(tags);
    EXPECT_EQ(JsonField(body, "method"), "POST");
    EXPECT_EQ(JsonField(body, "body_len"), "0");
}

// A temporary file opened through the host's file service, as the host
// hands file-backed MIME parts to the adapter.
class HostFileFixture {
public:
    explicit HostFileFixture(const std::string &bytes) {
        // The name is fixed, so only one fixture may be alive at a time in the same temporary
        // directory.
        path_ = TempDir() + "/netadapter_mime_part.txt";
        FILE *f = fopen(path_.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        // Opened only after fclose, which flushes the bytes; before that the host could read a
        // short or empty file.
        handle_ = HostEnvironment::Get().Api()->file->FileOpen(path_.c_str(), HOST_FILE_READ);
    }
    ~HostFileFixture() {
        if (handle_) HostEnvironment::Get().Api()->file->FileClose(handle_);
        remove(path_.c_str());
    }
    HostFile handle() const { return handle_; }

private:
    std::string path_;
    HostFile handle_ = 0;
};

TEST(NetAdapterSetup, MimePostWinsOverUploadAndPost) {
    const std::string file_bytes = "bytes read from the host file";
    // Declared before the Transfer, so it is destroyed after it: the handle stays open and the
    // file in place for as long as the transfer may read the part.
    HostFileFixture file(file_bytes);
    ASSERT_NE(file.handle(), 0u);
    ConnMimePart from_file = {nullptr,
                              "document",
                              "text/plain",
                              "notes.txt",
                              nullptr,
                              file.handle(),
                              (int64_t)file_bytes.size()};
    // The first member links to the next part, so handing over in_memory sends both. This part has
    // data and a file handle of 0, the other a handle and null data; 10 is the length of "hello
    // mime".
    ConnMimePart in_memory = {&from_file, "greeting", nullptr, nullptr, "hello mime", 0, 10};
    int64_t size = 5;
    Tags tags;
    tags.Url(HttpBase() + "/echo")
        .Add(ConnTagPostData, "posts")
        .Add(ConnTagPostDataSize, &size)
        .Add(ConnTagUpload, 1)
        .Add(ConnTagUploadSize, &size)
        .Add(ConnTagMimeParts, &in_memory);
    Transfer t(Adapter().open("ignored", 0, tags.Items()));
    ASSERT_NE(t.get(), nullptr);
    // Not an upload: the bytes are refused and the transfer still ends.
    int32_t sent = -7;
    // The starting value of -7 shows that a refused send still writes its count, as 0.
    int32_t refused = Adapter().send(t.get(), "posts", 5, &sent);
    EXPECT_EQ(refused, GenericErrorId());
    EXPECT_EQ(ErrorMessage(refused), "This transfer is not an upload and takes no data!");
    EXPECT_EQ(sent, 0);
    std::string body;
    ASSERT_EQ(ReceiveAll(t.get(), &body), CONN_RESULT_END);
    EXPECT_EQ(JsonField(body, "method"), "POST");
    // rfind from position 0 is a prefix test; the boundary text that follows differs from request
    // to request.
    EXPECT_EQ(JsonField(body, "content-type").rfind("multipart/form-data", 0), 0u)
        << JsonField(body, "content-type");
    std::string sent_body = JsonField(body, "body");
    // The blank line straight after the name shows that the null type and file name add no header
    // lines to the part.
    EXPECT_NE(sent_body.find("name=\"greeting\"\r\n\r\nhello mime\r\n"), std::string::npos)
        << sent_body;
    EXPECT_NE(sent_body.find("name=\"document\"; filename=\"notes.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\n" +
                             file_bytes + "\r\n"),
              std::string::npos)
        << sent_body;
    // Covers both the POST data and the refused send, which use the same word.
    EXPECT_EQ(sent_body.find("posts"), std::string::npos);
}

TEST(NetAdapterSetup, UploadWinsOverPost) {
    int64_t size = 6;
    Tags tags;
    tags.Url(HttpBase() + "/echo")
        .Add(ConnTagPostData, "posted")
        .Add(ConnTagPostDataSize, &size)
        .Add(ConnTagUpload, 1)
        .Add(ConnTagUploadSize, &size);
    Transfer t(Adapter().open("ignored", 0, tags.Items()));
    ASSERT_NE(t.get(), nullptr);
    int32_t sent = 0;
    // These 6 bytes are the whole announced size, so this one send runs the transfer to its end
    // and returns CONN_RESULT_END instead of 0. The answer is kept and can still be received
    // below.
    EXPECT_EQ(Adapter().send(t.get(), "upload", 6, &sent), CONN_RESULT_END);
    EXPECT_EQ(sent, 6);
    std::string body;
    ASSERT_EQ(ReceiveAll(t.get(), &body), CONN_RESULT_END);
    // libcurl sends an HTTP upload as PUT, which tells it apart from the POST data in the same
    // list.
    EXPECT_EQ(JsonField(body, "method"), "PUT");
    EXPECT_EQ(JsonField(body, "body"), "upload");
}

TEST(NetAdapterSetup, LaterTagsWinAndUnknownTagsAreSkipped) {
    Tags tags;
    tags.Url(HttpBase() + "/echo?first")
        // Values that would crash if a tag above 20 were read as its
        // lower-numbered namesake.
        .Add(21, 1)
        .Add(ConnTagLast + 1 + ConnTagFlagOut, 8)
        .Add(0x80000000u | ConnTagHeaders, 16)
        .Add(ConnTagUserAgent, "first-agent")
        .Url(HttpBase() + "/echo?second")
        .Add(ConnTagUserAgent, "second-agent");
    std::string body = Fetch(tags);
    // The second URL and agent stand behind the unknown tags, so this also shows that an unknown
    // tag does not end the list.
    EXPECT_EQ(JsonField(body, "query"), "second");
    EXPECT_EQ(JsonField(body, "user-agent"), "second-agent");
}

TEST(NetAdapterSetup, FlagOutIsSetEvenWhenOpeningFails) {
    int32_t flag = 0;
    Tags bad_url;
    // The escaped tag is what makes this URL bad. Without it the % would be converted to %25 and
    // the open would succeed.
    bad_url.Add(ConnTagFlagOut, &flag).Url(HttpBase() + "/echo?%zz").Add(ConnTagUrlEscaped, 1);
    EXPECT_EQ(Adapter().open("ignored", 0, bad_url.Items()), nullptr);
    EXPECT_EQ(flag, 1);

    // Cleared because the first half left it at 1, which would satisfy the last check whatever the
    // second open did.
    flag = 0;
    Tags good;
    good.Add(ConnTagFlagOut, &flag).Url(HttpBase() + "/echo");
    Transfer t(Adapter().open("ignored", 0, good.Items()));
    EXPECT_NE(t.get(), nullptr);
    EXPECT_EQ(flag, 1);
}

TEST(NetAdapterSetup, TextOptionsReachTheServer) {
    Tags tags;
    tags.Url(HttpBase() + "/auth/basic?user=quib&pass=s3cret")
        .Add(ConnTagUserName, "quib")
        .Add(ConnTagPassword, "s3cret")
        .Add(ConnTagConnectTimeout, 5000);
    std::string body = Fetch(tags);
    EXPECT_EQ(JsonField(body, "authenticated"), "true");
}

TEST(NetAdapterSetup, FollowLocationFollowsRedirects) {
    Tags plain;
    plain.Url(HttpBase() + "/redirect/2");
    // Without the follow tag a redirect is an ordinary answer: the transfer ends normally and its
    // own body reaches the host.
    EXPECT_NE(Fetch(plain).find("redirecting"), std::string::npos);
    Tags follow;
    follow.Url(HttpBase() + "/redirect/2").Add(ConnTagFollowLocation, 1);
    // An exact comparison, so no body of a redirect passed on the way may be mixed into what the
    // host receives.
    EXPECT_EQ(Fetch(follow), "done");
}

}  // namespace
