// URL transfers driven step by step through SendData and ReceiveData, the
// results the host sees at each state, GetConnectionInfo and the error
// text of a failed transfer.

#include "tests/unit/netadapter_support.h"

using namespace nettest;

namespace {

// The URL tag goes in behind whatever the caller added, on a by-value copy of the list. That copy
// dies on return while the transfer is stepped afterwards, so these tests rely on open being done
// with the list when it returns.
Connection *OpenUrl(const std::string &url, Tags tags = Tags()) {
    tags.Url(url);
    return Adapter().open("ignored", 0, tags.Items());
}

// ConnTagUpload carries a plain 1, but ConnTagUploadSize carries the address of a 64-bit count.
// Callers declare that count before their Transfer, so it outlives the connection whenever the
// adapter reads it.
Connection *OpenUpload(const std::string &url, int64_t *size) {
    Tags tags;
    tags.Add(ConnTagUpload, 1).Add(ConnTagUploadSize, size);
    return OpenUrl(url, tags);
}

// Byte i is i mod 251: byte 250 holds 250 and byte 251 holds 0 again. Because 251 divides no power
// of two, byte 16384 holds 69 and not 0, so a lost, doubled or swapped 16 KiB block breaks the
// pattern.
std::string PatternBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// The server's SHA-256 of its first `size` pattern bytes.
std::string PatternSha256(size_t size) {
    // The digest is fetched with a transfer of its own, so the test needs no hash code. Callers do
    // this while their finished upload is still open, which means two connections exist side by
    // side.
    Transfer t(OpenUrl(HttpBase() + "/sha256/" + std::to_string(size)));
    std::string body;
    EXPECT_EQ(ReceiveAll(t.get(), &body), CONN_RESULT_END);
    return body;
}

// No block of the adapter's tags is left.
void ExpectNoAdapterBlocks() {
    // The counts belong to a tag, not to a connection, so this holds only after the test has
    // closed every connection it opened.
    EXPECT_EQ(vorlaine::LiveBlocks("packetinfo"), 0u);
    EXPECT_EQ(vorlaine::LiveBlocks("location"), 0u);
    EXPECT_EQ(vorlaine::LiveBlocks("cp"), 0u);
}

TEST(NetAdapterFlow, DownloadReportsNothingYetThenTheBodyThenEnd) {
    // The server answers only after 300 ms: the first step can't have data.
    Transfer t(OpenUrl(HttpBase() + "/delay/300"));
    ASSERT_NE(t.get(), nullptr);
    char buffer[256];
    // -7 can't be a byte count: a 0 found afterwards proves that the call wrote it, and a
    // surviving -7 that it did not.
    int32_t got = -7;
    EXPECT_EQ(Adapter().receive(t.get(), buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(got, 0);
    std::string body;
    ASSERT_EQ(ReceiveAll(t.get(), &body), CONN_RESULT_END);
    EXPECT_EQ(body, "delayed 300 ms\n");
    // The end is a lasting state: asking again gives the same result each time and leaves the
    // count alone.
    for (int i = 0; i < 3; ++i) {
        got = -7;
        EXPECT_EQ(Adapter().receive(t.get(), buffer, sizeof buffer, &got), CONN_RESULT_END);
        EXPECT_EQ(got, -7) << "received must not be written once the transfer is over";
    }
}

TEST(NetAdapterFlow, LargeBodyArrivesWholeWhateverTheHostsBufferSize) {
    // Around libcurl's 16 KiB blocks: a buffer that takes part of a block
    // (the rest is queued), exactly one, and several (a full buffer pauses
    // the download until the next call).
    const int32_t sizes[] = {1, 7001, 16383, 16384, 16385, 65536, 262144};
    // Except for the 1-byte buffer, no size in the list divides this total, so the last read is a
    // partial one. With 16384, for example, 61 full buffers make 999424 bytes and 579 are left.
    const size_t total = 1000003;
    for (int32_t size : sizes) {
        SCOPED_TRACE("buffer of " + std::to_string(size) + " bytes");
        Transfer t(OpenUrl(HttpBase() + "/bytes/" + std::to_string(total)));
        ASSERT_NE(t.get(), nullptr);
        std::string body;
        std::vector<char> buffer(size);
        double deadline = Now() + 60;
        int32_t result = 0;
        // A result of 0 with a count of 0 is normal while the network has nothing to give, so the
        // loop polls on; the deadline turns a stuck transfer into a failure instead of a hang.
        while (result == 0 && Now() < deadline) {
            int32_t got = -7;
            result = Adapter().receive(t.get(), buffer.data(), size, &got);
            // The count is read only on a result of 0, since the ending call leaves it at -7. The
            // range checks stop the test before a bad count could reach append as a huge length.
            if (result == 0) {
                ASSERT_GE(got, 0);
                ASSERT_LE(got, size);
                body.append(buffer.data(), got);
            }
        }
        EXPECT_EQ(result, CONN_RESULT_END);
        EXPECT_EQ(body.size(), total);
        EXPECT_TRUE(IsPattern(body));
    }
}

TEST(NetAdapterFlow, FailOnErrorReportsLibcurlsTextOnce) {
    Tags tags;
    tags.Add(ConnTagFailOnError, 1);
    Transfer t(OpenUrl(HttpBase() + "/status/404", tags));
    ASSERT_NE(t.get(), nullptr);
    std::string body;
    int32_t result = ReceiveAll(t.get(), &body);
    ASSERT_EQ(result, GenericErrorId());
    EXPECT_EQ(ErrorMessage(result), "The requested URL returned error: 404");
    // After the error the adapter may still answer 0 for a few steps, but a second error fails the
    // check here. The receive behind the loop then insists on the end, whether the loop left early
    // or used up its three steps.
    for (int i = 0; i < 3; ++i) {
        char buffer[64];
        int32_t got = 0;
        int32_t later = Adapter().receive(t.get(), buffer, sizeof buffer, &got);
        EXPECT_TRUE(later == 0 || later == CONN_RESULT_END) << later;
        if (later == CONN_RESULT_END) break;
    }
    char buffer[64];
    int32_t got = 0;
    EXPECT_EQ(Adapter().receive(t.get(), buffer, sizeof buffer, &got), CONN_RESULT_END);
}

TEST(NetAdapterFlow, WithoutFailOnErrorAnErrorStatusIsJustABody) {
    // With no FailOnError tag the 404 is a completed transfer: its text arrives as the body and
    // the result is the ordinary end.
    Transfer t(OpenUrl(HttpBase() + "/status/404"));
    std::string body;
    EXPECT_EQ(ReceiveAll(t.get(), &body), CONN_RESULT_END);
    EXPECT_EQ(body, "status 404\n");
}

TEST(NetAdapterFlow, ErrorTextThatIsNotUtf8IsConverted) {
    // libcurl quotes the proxy text in its error; 0xE9 alone is no UTF-8.
    Tags tags;
    // 99999 is above 65535, the highest port, so this proxy can't be used and the transfer fails
    // at a receive, not at open.
    tags.Add(ConnTagProxy, "http://127.0.0.1:99999\xe9");
    Transfer t(OpenUrl(HttpBase() + "/echo", tags));
    ASSERT_NE(t.get(), nullptr);
    std::string body;
    int32_t result = ReceiveAll(t.get(), &body);
    ASSERT_EQ(result, GenericErrorId());
    std::string message = ErrorMessage(result);
    // 0xE9 read as Latin-1 is U+00E9, which UTF-8 writes as the two bytes C3 A9. The rest of the
    // quoted proxy text must come through unchanged.
    EXPECT_NE(message.find("127.0.0.1:99999\xc3\xa9"), std::string::npos) << message;
    // Fetching the message must leave no text allocated, even though the transfer itself is still
    // open here.
    EXPECT_EQ(vorlaine::LiveTexts(), 0u);
}

TEST(NetAdapterFlow, UploadOfFourFullChunksInOneSend) {
    const std::string data = PatternBytes(65536);
    int64_t size = (int64_t)data.size();
    Transfer t(OpenUpload(HttpBase() + "/upload", &size));
    ASSERT_NE(t.get(), nullptr);
    int32_t sent = 0;
    // The send that reaches the declared size reports the end and not 0. The server's answer isn't
    // lost by that: the receives below still deliver it and then report the end themselves.
    EXPECT_EQ(Adapter().send(t.get(), data.data(), (int32_t)data.size(), &sent), CONN_RESULT_END);
    EXPECT_EQ(sent, 65536);
    std::string body;
    ASSERT_EQ(ReceiveAll(t.get(), &body), CONN_RESULT_END);
    EXPECT_EQ(JsonField(body, "method"), "PUT");
    EXPECT_EQ(JsonField(body, "body_len"), "65536");
    EXPECT_EQ(JsonField(body, "sha256"), PatternSha256(data.size()));
}

TEST(NetAdapterFlow, UploadInPiecesMayInterleaveWithReceives) {
    const std::string data = PatternBytes(150000);
    int64_t size = (int64_t)data.size();
    Transfer t(OpenUpload(HttpBase() + "/upload", &size));
    ASSERT_NE(t.get(), nullptr);
    // The pieces add up to exactly 150000, with running totals of 20000, 80000, 80001 and 150000.
    // The first receive in the loop comes before a single byte was sent.
    const size_t pieces[] = {20000, 60000, 1, 69999};
    size_t offset = 0;
    int32_t result = 0;
    for (size_t piece : pieces) {
        // Receives between the pieces must neither end the upload short nor
        // deliver anything yet.
        char buffer[64];
        int32_t got = -7;
        EXPECT_EQ(Adapter().receive(t.get(), buffer, sizeof buffer, &got), 0);
        EXPECT_EQ(got, 0);
        int32_t sent = 0;
        // The result is kept beyond the loop because only the last piece, which completes the
        // size, may return the end; the pieces before it must return 0.
        result = Adapter().send(t.get(), data.data() + offset, (int32_t)piece, &sent);
        EXPECT_EQ(sent, (int32_t)piece);
        offset += piece;
        if (offset < data.size()) {
            EXPECT_EQ(result, 0);
        }
    }
    EXPECT_EQ(result, CONN_RESULT_END);
    std::string body;
    ASSERT_EQ(ReceiveAll(t.get(), &body), CONN_RESULT_END);
    EXPECT_EQ(JsonField(body, "body_len"), "150000");
    EXPECT_EQ(JsonField(body, "sha256"), PatternSha256(data.size()));
}

TEST(NetAdapterFlow, SendOfNothing) {
    int64_t size = 3;
    Transfer t(OpenUpload(HttpBase() + "/upload", &size));
    ASSERT_NE(t.get(), nullptr);
    int32_t sent = -7;
    // An empty send before the declared 3 bytes are in is a valid step that takes nothing and must
    // not finish the upload. The same call after completion reports the end, still with a count of
    // 0.
    EXPECT_EQ(Adapter().send(t.get(), "", 0, &sent), 0);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(Adapter().send(t.get(), "abc", 3, &sent), CONN_RESULT_END);
    sent = -7;
    EXPECT_EQ(Adapter().send(t.get(), "", 0, &sent), CONN_RESULT_END);
    EXPECT_EQ(sent, 0);
}

TEST(NetAdapterFlow, BytesBeyondTheDeclaredSizeAreRefused) {
    const std::string data = PatternBytes(1500);
    int64_t size = 1000;
    Transfer t(OpenUpload(HttpBase() + "/upload", &size));
    ASSERT_NE(t.get(), nullptr);
    int32_t sent = 0;
    // Only the declared 1000 bytes are taken, and the call waits for the
    // end of the transfer as the call completing an upload does.
    EXPECT_EQ(Adapter().send(t.get(), data.data(), 1500, &sent), CONN_RESULT_END);
    EXPECT_EQ(sent, 1000);
    // Once the upload is complete a send takes nothing, and it overwrites the old count of 1000
    // with 0. The digest below then shows that the 1000 bytes taken were the leading ones.
    EXPECT_EQ(Adapter().send(t.get(), data.data(), 10, &sent), CONN_RESULT_END);
    EXPECT_EQ(sent, 0);
    std::string body;
    ASSERT_EQ(ReceiveAll(t.get(), &body), CONN_RESULT_END);
    EXPECT_EQ(JsonField(body, "body_len"), "1000");
    EXPECT_EQ(JsonField(body, "sha256"), PatternSha256(1000));
}

TEST(NetAdapterFlow, UploadWithoutSizeTakesNoBytes) {
    Tags tags;
    tags.Add(ConnTagUpload, 1);
    Transfer t(OpenUrl(HttpBase() + "/upload", tags));
    ASSERT_NE(t.get(), nullptr);
    int32_t sent = -7;
    // A missing size counts as 0, so the upload is complete from the start: the very first send
    // runs it to its end and takes none of the 3 bytes.
    EXPECT_EQ(Adapter().send(t.get(), "abc", 3, &sent), CONN_RESULT_END);
    EXPECT_EQ(sent, 0);
    std::string body;
    ASSERT_EQ(ReceiveAll(t.get(), &body), CONN_RESULT_END);
    EXPECT_EQ(JsonField(body, "body_len"), "0");
}

TEST(NetAdapterFlow, BytesForADownloadAreRefusedAndTheDownloadStillEnds) {
    Transfer t(OpenUrl(HttpBase() + "/bytes/40000"));
    ASSERT_NE(t.get(), nullptr);
    int32_t sent = -7;
    int32_t result = Adapter().send(t.get(), "unwanted", 8, &sent);
    // The refusal belongs to this one call and is not the transfer's outcome, so the download
    // below still delivers all 40000 bytes and ends normally.
    EXPECT_EQ(result, GenericErrorId());
    EXPECT_EQ(ErrorMessage(result), "This transfer is not an upload and takes no data!");
    EXPECT_EQ(sent, 0);
    std::string body;
    EXPECT_EQ(ReceiveAll(t.get(), &body), CONN_RESULT_END);
    EXPECT_EQ(body.size(), 40000u);
    // Once it is over, a send says so.
    EXPECT_EQ(Adapter().send(t.get(), "late", 4, &sent), CONN_RESULT_END);
    EXPECT_EQ(sent, 0);
}

TEST(NetAdapterFlow, ServerThatStopsMidBodyIsReportedOnceAndKeepsItsBytes) {
    Transfer t(OpenUrl(HttpBase() + "/close-mid/200000"));
    ASSERT_NE(t.get(), nullptr);
    // The failure comes once, at the step that finds it; the bytes that had
    // arrived by then are still handed out afterwards, and then the end.
    std::string body;
    int errors = 0;
    int32_t result = 0;
    // The same body is carried through the rounds, so bytes taken before and after the failure add
    // up. Ten rounds bound the loop should the error keep coming back.
    for (int steps = 0; steps < 10; ++steps) {
        result = ReceiveAll(t.get(), &body);
        if (result != GenericErrorId()) break;
        ++errors;
        std::string message = ErrorMessage(result);
        // The server promises 200000 bytes and stops after half, so libcurl misses 100000. The
        // other 100000 must all be in the body at the end.
        EXPECT_NE(message.find("transfer closed with 100000 bytes remaining"), std::string::npos)
            << message;
    }
    EXPECT_EQ(result, CONN_RESULT_END);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(body.size(), 100000u);
    EXPECT_TRUE(IsPattern(body));
    char buffer[16];
    int32_t got = -7;
    EXPECT_EQ(Adapter().receive(t.get(), buffer, sizeof buffer, &got), CONN_RESULT_END);
    EXPECT_EQ(got, -7);
}

TEST(NetAdapterFlow, FailedUploadIsReportedToTheSender) {
    // Nothing listens on port 1: the transfer fails while the host sends.
    int64_t size = 10;
    Transfer t(OpenUpload("http://127.0.0.1:1/upload", &size));
    ASSERT_NE(t.get(), nullptr);
    int32_t sent = 0;
    int32_t result = Adapter().send(t.get(), "0123456789", 10, &sent);
    ASSERT_EQ(result, GenericErrorId());
    // Leaving out the first letter matches the word with a capital or a small c.
    EXPECT_NE(ErrorMessage(result).find("onnect"), std::string::npos);
    // The bytes count as sent although the call fails: they were taken from the host before the
    // failure was known. After this one report, send and receive both answer with the end.
    EXPECT_EQ(sent, 10);
    EXPECT_EQ(Adapter().send(t.get(), "x", 1, &sent), CONN_RESULT_END);
    char buffer[16];
    EXPECT_EQ(Adapter().receive(t.get(), buffer, sizeof buffer, &sent), CONN_RESULT_END);
}

TEST(NetAdapterFlow, ConnectionInfoOfAUrlTransfer) {
    Transfer t(OpenUrl(HttpBase() + "/bytes/5000"));
    ASSERT_NE(t.get(), nullptr);
    char peer_ip[CONN_IP_TEXT_SIZE];
    // Filled without a terminator, so the empty string expected below proves that the adapter
    // wrote one.
    memset(peer_ip, 'x', sizeof peer_ip);
    int64_t skipped = 12345;
    // An item number the adapter doesn't know, here 9, is stepped over: its target stays 12345 and
    // the item behind it is still answered.
    ConnectionInfoItem before[] = {{9, &skipped}, {ConnInfoPeerIp, peer_ip}, {0, nullptr}};
    EXPECT_EQ(Adapter().info(t.get(), before), 0);
    EXPECT_STREQ(peer_ip, "") << "no peer is known before the transfer starts";
    EXPECT_EQ(skipped, 12345);
    EXPECT_EQ(Adapter().info(t.get(), nullptr), 0);

    std::string body;
    ASSERT_EQ(ReceiveAll(t.get(), &body), CONN_RESULT_END);
    char local_ip[CONN_IP_TEXT_SIZE] = "";
    int32_t local_port = 0, peer_port = 0;
    int64_t download_total = -1, download_now = -1, upload_total = -1, upload_now = -1;
    // Items carry untyped addresses, so each variable must have the width the adapter writes: 32
    // bits for ports, 64 bits for byte counts, and CONN_IP_TEXT_SIZE characters for an address
    // text.
    ConnectionInfoItem after[] = {
        {ConnInfoLocalIp, local_ip},
        {ConnInfoLocalPort, &local_port},
        {ConnInfoPeerIp, peer_ip},
        {ConnInfoPeerPort, &peer_port},
        {ConnInfoDownloadTotal, &download_total},
        {ConnInfoDownloadNow, &download_now},
        {ConnInfoUploadTotal, &upload_total},
        {ConnInfoUploadNow, &upload_now},
        {0, nullptr},
        {ConnInfoLocalPort, nullptr},  // beyond the end: never read
    };
    EXPECT_EQ(Adapter().info(t.get(), after), 0);
    EXPECT_STREQ(local_ip, "127.0.0.1");
    EXPECT_STREQ(peer_ip, "127.0.0.1");
    EXPECT_GT(local_port, 0);
    EXPECT_EQ(peer_port, EnvPort("QUIB_HTTP_PORT"));
    EXPECT_EQ(download_total, 5000);
    EXPECT_EQ(download_now, 5000);
    EXPECT_EQ(upload_total, 0);
    EXPECT_EQ(upload_now, 0);
}

TEST(NetAdapterFlow, CloseWhileTheTransferRuns) {
    // A bare pointer and not a Transfer, because the close has to happen at a chosen moment,
    // before the blocks are counted.
    Connection *c = OpenUrl(HttpBase() + "/slow/100000?delay=50&chunk=1000");
    ASSERT_NE(c, nullptr);
    std::string body;
    char buffer[512];
    double deadline = Now() + 10;
    // The loop stops at the first bytes, at most 512 of the 100000, so the close below hits a
    // download in full flow.
    while (body.empty() && Now() < deadline) {
        int32_t got = 0;
        ASSERT_EQ(Adapter().receive(c, buffer, sizeof buffer, &got), 0);
        body.append(buffer, got);
    }
    EXPECT_FALSE(body.empty());
    Adapter().close(c);
    ExpectNoAdapterBlocks();

    // An upload closed halfway, with bytes still queued.
    int64_t size = 1 << 20;
    Connection *upload = OpenUpload(HttpBase() + "/upload", &size);
    ASSERT_NE(upload, nullptr);
    const std::string data = PatternBytes(50000);
    int32_t sent = 0;
    EXPECT_EQ(Adapter().send(upload, data.data(), (int32_t)data.size(), &sent), 0);
    Adapter().close(upload);
    ExpectNoAdapterBlocks();
}

TEST(NetAdapterFlow, InvalidArgumentsAreRefused) {
    char buffer[8];
    int32_t count = 0;
    EXPECT_EQ(Adapter().receive(nullptr, buffer, sizeof buffer, &count), CONN_ERR_RECEIVE);
    EXPECT_EQ(Adapter().send(nullptr, buffer, sizeof buffer, &count), CONN_ERR_SEND);
    // Unlike receive and send, info and close accept a null connection; info answers 0 as if there
    // were nothing to fill in.
    EXPECT_EQ(Adapter().info(nullptr, nullptr), 0);
    Adapter().close(nullptr);
    Transfer t(OpenUrl(HttpBase() + "/echo"));
    EXPECT_EQ(Adapter().receive(t.get(), buffer, -1, &count), CONN_ERR_RECEIVE);
    // A null buffer is refused here because 8 bytes are asked for.
    EXPECT_EQ(Adapter().receive(t.get(), nullptr, 8, &count), CONN_ERR_RECEIVE);
    EXPECT_EQ(Adapter().send(t.get(), buffer, -1, &count), CONN_ERR_SEND);
}

}  // namespace
