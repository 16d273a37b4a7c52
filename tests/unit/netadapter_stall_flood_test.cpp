// A peer that floods an answer while it never reads the upload: the
// adapter holds a bounded part of the answer and pauses the rest, and the
// upload, which can no longer move, ends with the adapter's stall error
// instead of holding the host forever or filling its memory.

#include "tests/unit/netadapter_peer.h"

using namespace nettest;

namespace {

TEST(NetAdapterStall, PeerThatFloodsWithoutReadingEndsTheSend) {
    Peer peer([](Peer::Link &link) {
        if (!link.ReadHead() || !link.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
            return;
        while (link.Send("10000\r\n") && link.SendPattern(65536) && link.Send("\r\n")) {
        }
    });
    int64_t size = 1LL << 30;
    Tags tags;
    tags.Url(peer.Url("/upload")).Add(ConnTagUpload, 1).Add(ConnTagUploadSize, &size);
    Transfer t(Adapter().open("ignored", 0, tags.Items()));
    ASSERT_NE(t.get(), nullptr);
    std::string piece(256 * 1024, 'u');
    double started = Now();
    int32_t result = 0;
    int64_t handed = 0;
    size_t most = 0;
    while (result == 0 && handed < size && Now() < started + 120) {
        int32_t sent = 0;
        result = Adapter().send(t.get(), piece.data(), (int32_t)piece.size(), &sent);
        handed += sent;
        most = std::max(most, vorlaine::LiveBlocks("packetinfo"));
    }
    ASSERT_EQ(result, GenericErrorId());
    std::string message = ErrorMessage(result);
    EXPECT_NE(message.find("The transfer stalled: no byte moved for"), std::string::npos)
        << message;
    // 1 MiB of the answer, one block beyond, and the emptied chunks kept.
    EXPECT_LE(most, (size_t)(64 + 2 + 4));
    // What arrived of the answer is still the host's, in order.
    std::string body;
    EXPECT_EQ(ReceiveAll(t.get(), &body), CONN_RESULT_END);
    EXPECT_GE(body.size(), (size_t)(1 << 20));
    EXPECT_TRUE(IsPattern(body));
}

}  // namespace
