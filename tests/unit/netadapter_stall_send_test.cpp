// A peer that stops reading while the host uploads: SendData waits on the
// socket instead of spinning, and the stall ends the upload with
// libcurl's "too slow" error instead of holding the host forever.

#include "tests/unit/netadapter_peer.h"

using namespace nettest;

namespace {

TEST(NetAdapterStall, PeerThatStopsReadingEndsTheSend) {
    Peer peer([](Peer::Link &link) {
        if (link.ReadHead()) link.Idle(120);
    });
    int64_t size = 1LL << 30;
    Tags tags;
    tags.Url(peer.Url("/upload")).Add(ConnTagUpload, 1).Add(ConnTagUploadSize, &size);
    Transfer t(Adapter().open("ignored", 0, tags.Items()));
    ASSERT_NE(t.get(), nullptr);
    std::string piece(256 * 1024, 'u');
    double started = Now(), cpu_started = CpuSeconds();
    int32_t result = 0;
    int64_t handed = 0;
    while (result == 0 && handed < size && Now() < started + 120) {
        int32_t sent = 0;
        result = Adapter().send(t.get(), piece.data(), (int32_t)piece.size(), &sent);
        handed += sent;
    }
    double wall = Now() - started, cpu = CpuSeconds() - cpu_started;
    ASSERT_EQ(result, GenericErrorId());
    std::string message = ErrorMessage(result);
    EXPECT_NE(message.find(kStallText), std::string::npos) << message;
    EXPECT_LT(handed, size);
    // Waiting is not working: most of the wall time the process slept.
    EXPECT_LT(cpu, wall / 4) << cpu << " s of processor time in " << wall << " s";
    // Once over, the connection says so.
    int32_t sent = -7;
    EXPECT_EQ(Adapter().send(t.get(), "x", 1, &sent), CONN_RESULT_END);
    EXPECT_EQ(sent, 0);
}

}  // namespace
