// Downloads from peers that stop sending mid-body or drip a byte a second:
// the stall check ends each with libcurl's "too slow" error, and every
// byte that arrived before is handed to the host unaltered.  Both run side
// by side in one host loop, as a host with two connections would.

#include "tests/unit/netadapter_peer.h"

using namespace nettest;

namespace {

struct Download {
    Download(const char *name, Peer::Script script) : name(name), script(std::move(script)) {}
    const char *name;
    Peer::Script script;
    std::string body;
    int failures = 0;
    std::string message;
    int32_t last = 0;
};

TEST(NetAdapterStall, StalledAndDrippingDownloadsEnd) {
    Download rows[] = {
        {"stops sending mid-body",
         [](Peer::Link &link) {
             if (link.ReadHead() && link.Send(AnswerHead(1 << 20)) && link.SendPattern(100000))
                 link.Idle(120);
         }},
        {"drips a byte a second",
         [](Peer::Link &link) {
             if (!link.ReadHead() || !link.Send(AnswerHead(1 << 20))) return;
             while (link.SendPattern(1) && link.Idle(1)) {
             }
         }},
    };
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (Download &row : rows) {
        peers.emplace_back(new Peer(row.script));
        Tags tags;
        tags.Url(peers.back()->Url("/download"));
        transfers.emplace_back(new Transfer(Adapter().open("ignored", 0, tags.Items())));
        ASSERT_NE(transfers.back()->get(), nullptr);
    }
    char buffer[65536];
    double deadline = Now() + 120;
    bool running = true;
    while (running && Now() < deadline) {
        running = false;
        for (size_t i = 0; i < 2; ++i) {
            Download &row = rows[i];
            if (row.last == CONN_RESULT_END) continue;
            int32_t got = 0;
            row.last = Adapter().receive(transfers[i]->get(), buffer, sizeof buffer, &got);
            if (row.last == 0) row.body.append(buffer, (size_t)got);
            if (row.last == GenericErrorId()) {
                ++row.failures;
                row.message = ErrorMessage(row.last);
            }
            running = running || row.last != CONN_RESULT_END;
        }
        usleep(1000);
    }
    for (size_t i = 0; i < 2; ++i) {
        const Download &row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.last, CONN_RESULT_END);
        EXPECT_EQ(row.failures, 1);
        EXPECT_NE(row.message.find(kStallText), std::string::npos) << row.message;
        EXPECT_TRUE(IsPattern(row.body));
        // The peer's last byte may still have been on its way.
        EXPECT_LE(row.body.size(), peers[i]->sent());
        EXPECT_GE(row.body.size() + 1, peers[i]->sent());
    }
    EXPECT_EQ(rows[0].body.size(), 100000u);
}

}  // namespace
