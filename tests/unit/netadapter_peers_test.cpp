// URL transfers against hostile peers that misbehave quickly: a body cut
// by a reset or by broken framing, and a body that never ends.  Whatever
// the peer does, every byte that reached the adapter reaches the host,
// unaltered, and a failure is reported once with libcurl's text.

#include "tests/unit/netadapter_peer.h"

using namespace nettest;

namespace {

Connection *OpenUrl(const std::string &url) {
    Tags tags;
    tags.Url(url);
    return Adapter().open("ignored", 0, tags.Items());
}

// Receives to the end, counting the failures on the way.
struct Outcome {
    std::string body;
    int failures = 0;
    std::string message;
    int32_t last = 0;
};

Outcome ReceiveThroughFailures(Connection *c, Peer *peer, size_t signal_after) {
    Outcome out;
    for (int round = 0; round < 5; ++round) {
        std::vector<char> buffer(65536);
        double deadline = Now() + 30;
        out.last = 0;
        while (out.last == 0 && Now() < deadline) {
            int32_t got = 0;
            out.last = Adapter().receive(c, buffer.data(), (int32_t)buffer.size(), &got);
            if (out.last == 0) out.body.append(buffer.data(), (size_t)got);
            if (out.body.size() >= signal_after) peer->Signal();
        }
        if (out.last != GenericErrorId()) break;
        ++out.failures;
        out.message = ErrorMessage(out.last);
    }
    return out;
}

struct CutCase {
    const char *name;
    Peer::Script script;
    size_t arrives;       // pattern bytes the peer sends before the cut
    const char *failure;  // part of libcurl's error text
};

TEST(NetAdapterPeers, ACutBodyKeepsEveryByteThatArrived) {
    const CutCase cases[] = {
        {"reset mid-body",
         [](Peer::Link &link) {
             if (!link.ReadHead() || !link.Send(AnswerHead(1 << 20)) || !link.SendPattern(300000))
                 return;
             // The reset comes once the client holds every byte sent.
             if (link.AwaitSignal()) link.Reset();
         },
         300000, "reset"},
        {"broken chunk framing right after data",
         [](Peer::Link &link) {
             if (!link.ReadHead()) return;
             // One write: libcurl takes the data and finds the bad size in
             // the same step.
             static const char answer[] =
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\n\x00\x01\x02\x03\x04\r\nZZ\r\n";
             link.Send(std::string(answer, sizeof answer - 1));
             link.AwaitSignal();
         },
         5, "chunk"},
    };
    for (const CutCase &row : cases) {
        SCOPED_TRACE(row.name);
        Peer peer(row.script);
        Transfer t(OpenUrl(peer.Url("/cut")));
        ASSERT_NE(t.get(), nullptr);
        Outcome out = ReceiveThroughFailures(t.get(), &peer, row.arrives);
        peer.Signal();
        EXPECT_EQ(out.last, CONN_RESULT_END);
        EXPECT_EQ(out.failures, 1);
        EXPECT_NE(out.message.find(row.failure), std::string::npos) << out.message;
        EXPECT_EQ(out.body.size(), row.arrives);
        EXPECT_TRUE(IsPattern(out.body));
    }
}

// A chunked body that goes on for as long as the client reads.
void EndlessBody(Peer::Link &link) {
    if (!link.ReadHead() || !link.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
        return;
    while (link.Send("10000\r\n") && link.SendPattern(65536) && link.Send("\r\n")) {
    }
}

TEST(NetAdapterPeers, EndlessBodyHoldsBoundedMemoryHoweverTheHostReads) {
    Peer peer(EndlessBody);
    Transfer t(OpenUrl(peer.Url("/endless")));
    ASSERT_NE(t.get(), nullptr);
    // Receives of nothing advance the transfer but never queue more than
    // the adapter's bound (1 MiB) and one block of libcurl beyond it, plus
    // the few emptied chunks kept for reuse.
    const size_t kMaxChunks = (1 << 20) / 16384 + 2 + 4;
    const size_t kFull = (1 << 20) / 16384;
    size_t most = 0;
    auto receive_nothing = [&]() {
        int32_t got = -7;
        EXPECT_EQ(Adapter().receive(t.get(), nullptr, 0, &got), 0);
        EXPECT_EQ(got, 0);
        most = std::max(most, vorlaine::LiveBlocks("packetinfo"));
    };
    // First until the queue is full, then on: it must not grow.
    double deadline = Now() + 30;
    while (most < kFull && Now() < deadline) receive_nothing();
    ASSERT_GE(most, kFull) << "the peer should have filled the queue";
    for (int i = 0; i < 20000; ++i) receive_nothing();
    EXPECT_LE(most, kMaxChunks);
    // Reading goes on where the queue starts, with every byte in order.
    std::string body;
    std::vector<char> buffer(100000);
    deadline = Now() + 30;
    while (body.size() < (32u << 20) && Now() < deadline) {
        int32_t got = 0;
        ASSERT_EQ(Adapter().receive(t.get(), buffer.data(), (int32_t)buffer.size(), &got), 0);
        body.append(buffer.data(), (size_t)got);
        size_t live = vorlaine::LiveBlocks("packetinfo");
        if (live > most) most = live;
    }
    EXPECT_GE(body.size(), 32u << 20);
    EXPECT_TRUE(IsPattern(body));
    EXPECT_LE(most, kMaxChunks);
    t.Close();
    EXPECT_EQ(vorlaine::LiveBlocks("packetinfo"), 0u);
}

}  // namespace
