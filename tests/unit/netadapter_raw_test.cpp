// Raw connect-only connections: the host sends and receives bytes on the
// socket libcurl connected, against the loopback echo and closing servers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/unit/netadapter_support.h"

using namespace nettest;

namespace {

std::string EchoUrl() { return "http://127.0.0.1:" + std::to_string(EnvPort("QUIB_ECHO_PORT")); }

// Receives until n bytes arrived or the connection reports anything but
// 0 or 1422; bounded in time.  Returns the last result.
int32_t ReceiveRaw(Connection *c, std::string *bytes, size_t n, double seconds = 10) {
    char buffer[4096];
    double deadline = Now() + seconds;
    int32_t result = 0;
    while (bytes->size() < n && Now() < deadline) {
        int32_t got = -7;
        result = Adapter().receive(c, buffer, sizeof buffer, &got);
        if (result == CONN_ERR_NOTHING_YET) {
            usleep(1000);
            continue;
        }
        if (result != 0) return result;
        bytes->append(buffer, got);
    }
    return result;
}

TEST(NetAdapterRaw, EchoRoundTrip) {
    // Port 0: the port comes from the address itself.
    Transfer t(Adapter().open(EchoUrl().c_str(), 0, nullptr));
    ASSERT_NE(t.get(), nullptr);
    char buffer[64];
    int32_t got = -7;
    EXPECT_EQ(Adapter().receive(t.get(), buffer, sizeof buffer, &got), CONN_ERR_NOTHING_YET);
    EXPECT_EQ(got, -7);
    int32_t sent = 0;
    ASSERT_EQ(Adapter().send(t.get(), "hello, echo", 11, &sent), 0);
    EXPECT_EQ(sent, 11);
    std::string echoed;
    EXPECT_EQ(ReceiveRaw(t.get(), &echoed, 11), 0);
    EXPECT_EQ(echoed, "hello, echo");
    EXPECT_EQ(Adapter().send(t.get(), "", 0, &sent), 0);
    EXPECT_EQ(sent, 0);
}

TEST(NetAdapterRaw, ReceiveOfNothingLeavesWaitingBytesAlone) {
    Transfer t(Adapter().open(EchoUrl().c_str(), 0, nullptr));
    ASSERT_NE(t.get(), nullptr);
    int32_t sent = 0;
    ASSERT_EQ(Adapter().send(t.get(), "abc", 3, &sent), 0);
    ASSERT_EQ(sent, 3);
    // Give the echo time to come back, then ask for nothing: a receive of
    // 0 bytes must not say that the peer has closed the connection.
    usleep(100000);
    char buffer[16];
    int32_t got = -7;
    EXPECT_EQ(Adapter().receive(t.get(), buffer, 0, &got), 0);
    EXPECT_EQ(got, 0);
    std::string echoed;
    EXPECT_EQ(ReceiveRaw(t.get(), &echoed, 3), 0);
    EXPECT_EQ(echoed, "abc");
}

TEST(NetAdapterRaw, PortArgumentAndTagsApply) {
    int32_t flag = 0;
    Tags tags;
    tags.Add(ConnTagFlagOut, &flag).Add(ConnTagConnectTimeout, 2000).Add(ConnTagTrySsl, 1);
    // A URL tag of nothing but 0 in value counts as absent: still raw.
    tags.Add(ConnTagUrl, (uintptr_t)0);
    Transfer t(Adapter().open("127.0.0.1", EnvPort("QUIB_ECHO_PORT"), tags.Items()));
    ASSERT_NE(t.get(), nullptr);
    EXPECT_EQ(flag, 1);
    char peer_ip[CONN_IP_TEXT_SIZE] = "";
    int32_t peer_port = 0, local_port = 0;
    int64_t download_now = -1;
    ConnectionInfoItem items[] = {{ConnInfoPeerIp, peer_ip},
                                  {ConnInfoPeerPort, &peer_port},
                                  {ConnInfoLocalPort, &local_port},
                                  {ConnInfoDownloadNow, &download_now},
                                  {0, nullptr}};
    EXPECT_EQ(Adapter().info(t.get(), items), 0);
    EXPECT_STREQ(peer_ip, "127.0.0.1");
    EXPECT_EQ(peer_port, EnvPort("QUIB_ECHO_PORT"));
    EXPECT_GT(local_port, 0);
    EXPECT_EQ(download_now, 0) << "raw connections keep no counters";
}

TEST(NetAdapterRaw, PeerCloseIsReported) {
    std::string url = "http://127.0.0.1:" + std::to_string(EnvPort("QUIB_CLOSE_PORT"));
    Transfer t(Adapter().open(url.c_str(), 0, nullptr));
    ASSERT_NE(t.get(), nullptr);
    std::string greeting;
    int32_t result = ReceiveRaw(t.get(), &greeting, 1000);
    EXPECT_EQ(greeting, "bye\n");
    ASSERT_EQ(result, CONN_ERR_PEER_CLOSED);
    char buffer[16];
    int32_t got = -7;
    EXPECT_EQ(Adapter().receive(t.get(), buffer, sizeof buffer, &got), CONN_ERR_PEER_CLOSED);
    EXPECT_EQ(got, 0);
}

// A loopback port on which nothing listens.
int ClosedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

TEST(NetAdapterRaw, RefusedConnectionOpensNothing) {
    int32_t flag = 0;
    Tags tags;
    tags.Add(ConnTagFlagOut, &flag);
    EXPECT_EQ(Adapter().open("127.0.0.1", ClosedPort(), tags.Items()), nullptr);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(Adapter().open(nullptr, 0, nullptr), nullptr);
}

}  // namespace
