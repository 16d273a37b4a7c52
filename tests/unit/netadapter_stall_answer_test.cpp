// A peer that takes a whole upload and never answers: the SendData that
// hands over the last byte waits for the end of the transfer on the
// socket, and the stall ends it with libcurl's "too slow" error.

#include "tests/unit/netadapter_peer.h"

using namespace nettest;

namespace {

TEST(NetAdapterStall, PeerThatNeverAnswersEndsTheLastSend) {
    const size_t kBody = 100000;
    Peer peer([kBody](Peer::Link &link) {
        if (!link.ReadHead()) return;
        if (link.head().find("100-continue") != std::string::npos &&
            !link.Send("HTTP/1.1 100 Continue\r\n\r\n"))
            return;
        if (link.ReadBody(kBody)) link.Idle(120);
    });
    int64_t size = (int64_t)kBody;
    Tags tags;
    tags.Url(peer.Url("/upload")).Add(ConnTagUpload, 1).Add(ConnTagUploadSize, &size);
    Transfer t(Adapter().open("ignored", 0, tags.Items()));
    ASSERT_NE(t.get(), nullptr);
    std::string body(kBody, 'u');
    double started = Now(), cpu_started = CpuSeconds();
    int32_t sent = 0;
    int32_t result = Adapter().send(t.get(), body.data(), (int32_t)body.size(), &sent);
    double wall = Now() - started, cpu = CpuSeconds() - cpu_started;
    EXPECT_EQ(sent, (int32_t)kBody);
    ASSERT_EQ(result, GenericErrorId());
    std::string message = ErrorMessage(result);
    EXPECT_NE(message.find(kStallText), std::string::npos) << message;
    EXPECT_LT(cpu, wall / 4) << cpu << " s of processor time in " << wall << " s";
    char buffer[64];
    int32_t got = -7;
    EXPECT_EQ(Adapter().receive(t.get(), buffer, sizeof buffer, &got), CONN_RESULT_END);
}

}  // namespace
