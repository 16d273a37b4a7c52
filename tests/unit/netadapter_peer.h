// A hostile HTTP peer on loopback for the adapter tests: it takes one
// connection and then behaves as its script says (stops reading, stops
// sending, drips, never ends, resets).  Every wait is bounded by the
// peer's deadline and by stop(), which the destructor calls, so a test
// that goes wrong fails instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/unit/netadapter_support.h"

namespace nettest {

class Peer {
public:
    class Link;
    using Script = std::function<void(Link &)>;

    // What the script can do on the accepted connection.
    class Link {
    public:
        Link(Peer *peer, int fd) : peer_(peer), fd_(fd) {}
        // Reads up to the end of the request head; false if the client
        // went or the peer must stop.  The head is kept in head().
        bool ReadHead() {
            char byte;
            while (head_.find("\r\n\r\n") == std::string::npos) {
                if (!Wait(POLLIN) || recv(fd_, &byte, 1, 0) != 1) return false;
                head_ += byte;
            }
            return true;
        }
        const std::string &head() const { return head_; }
        // Reads and drops n bytes of the request body.
        bool ReadBody(size_t n) {
            char buffer[65536];
            while (n > 0) {
                if (!Wait(POLLIN)) return false;
                ssize_t got = recv(fd_, buffer, n < sizeof buffer ? n : sizeof buffer, 0);
                if (got <= 0) return false;
                n -= (size_t)got;
            }
            return true;
        }
        bool Send(const std::string &bytes) {
            size_t done = 0;
            while (done < bytes.size()) {
                if (!Wait(POLLOUT)) return false;
                ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return false;
                done += (size_t)n;
            }
            return true;
        }
        // Sends count bytes of the servers' pattern (byte i is i mod 251),
        // continuing where the last call stopped; counts them in sent().
        bool SendPattern(size_t count) {
            std::string bytes(count, '\0');
            for (size_t i = 0; i < count; ++i)
                bytes[i] = static_cast<char>((pattern_at_ + i) % 251);
            if (!Send(bytes)) return false;
            pattern_at_ += count;
            peer_->sent_ = pattern_at_;
            return true;
        }
        // Does nothing for the given seconds (or until stopped); false
        // once the peer must stop.
        bool Idle(double seconds) {
            double until = Now() + seconds;
            while (Now() < until) {
                if (peer_->Over()) return false;
                usleep(20000);
            }
            return !peer_->Over();
        }
        // Waits until the test calls Signal(); false once the peer must stop.
        bool AwaitSignal() {
            while (!peer_->signalled_) {
                if (peer_->Over()) return false;
                usleep(5000);
            }
            return true;
        }
        // Ends the connection with a TCP reset instead of an orderly close.
        void Reset() {
            struct linger abort_at_once = {1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
        }

    private:
        bool Wait(short events) {
            while (!peer_->Over()) {
                struct pollfd p = {fd_, events, 0};
                int ready = poll(&p, 1, 50);
                if (ready > 0) return true;
                if (ready < 0) return false;
            }
            return false;
        }
        Peer *peer_;
        int fd_;
        std::string head_;
        size_t pattern_at_ = 0;
    };

    Peer(Script script, double seconds = 120)
        : script_(std::move(script)), deadline_(Now() + seconds) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, (struct sockaddr *)&address, sizeof address) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, (struct sockaddr *)&address, &length) != 0) {
            ADD_FAILURE() << "the peer cannot listen: " << strerror(errno);
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Peer() {
        Stop();
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    std::string Url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void Stop() { stop_ = true; }
    // Lets a script that waits in AwaitSignal go on.
    void Signal() { signalled_ = true; }
    // Pattern bytes the script has sent so far.
    size_t sent() const { return sent_; }
    // The script has run to its end (or given up).
    bool done() const { return done_; }

private:
    bool Over() const { return stop_ || Now() > deadline_; }
    void Serve() {
        int fd = -1;
        while (fd < 0 && !Over()) {
            struct pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) fd = accept(listener_, nullptr, nullptr);
        }
        if (fd >= 0) {
            Link link(this, fd);
            script_(link);
            close(fd);
        }
        done_ = true;
    }

    Script script_;
    double deadline_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> signalled_{false};
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

// The head of a 200 answer whose body has this Content-Length.
inline std::string AnswerHead(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// Processor time (user and system) this process has used so far.
inline double CpuSeconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// libcurl's text for a transfer that its stall check ended.
constexpr char kStallText[] = "Operation too slow";

}  // namespace nettest
