// Shared by the network adapter tests: the host process with the plugin
// loaded, the adapter's entry points as the host looks them up, the
// loopback servers' addresses, and small helpers to drive a connection.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "host/net_api.h"
#include "standin/host.h"

namespace nettest {

struct Net {
    OpenConnectionFn open;
    SendDataFn send;
    ReceiveDataFn receive;
    GetConnectionInfoFn info;
    CloseConnectionFn close;
};

// One host per process, made by the first test that asks for it.
class HostEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete host_;
        host_ = nullptr;
    }
    static vorlaine::Host &Get() {
        if (!host_) {
            host_ = new vorlaine::Host;
            if (!host_->LoadPlugin(QUIB_PLUGIN_PATH) || !host_->OpenState()) {
                ADD_FAILURE() << "cannot start the host: " << host_->Error();
            }
        }
        return *host_;
    }

private:
    static vorlaine::Host *host_;
};

inline vorlaine::Host *HostEnvironment::host_ = nullptr;
inline ::testing::Environment *const kHostEnvironment =
    ::testing::AddGlobalTestEnvironment(new HostEnvironment);

inline const Net &Adapter() {
    static Net net;
    static bool loaded = false;
    if (!loaded) {
        vorlaine::Host &host = HostEnvironment::Get();
        net.open = reinterpret_cast<OpenConnectionFn>(host.Symbol("OpenConnection"));
        net.send = reinterpret_cast<SendDataFn>(host.Symbol("SendData"));
        net.receive = reinterpret_cast<ReceiveDataFn>(host.Symbol("ReceiveData"));
        net.info = reinterpret_cast<GetConnectionInfoFn>(host.Symbol("GetConnectionInfo"));
        net.close = reinterpret_cast<CloseConnectionFn>(host.Symbol("CloseConnection"));
        loaded = net.open && net.send && net.receive && net.info && net.close;
        if (!loaded) ADD_FAILURE() << "the plugin lacks a network adapter entry point";
    }
    return net;
}

// The registered GenericError id, as the plugin answers its failures.
inline int32_t GenericErrorId() {
    for (int32_t code = HOST_REGISTERED_FIRST; code <= HOST_REGISTERED_LAST; ++code) {
        const char *message = vorlaine::ErrorTemplate(code);
        if (!message) break;
        if (strcmp(message, "%s") == 0) return code;
    }
    return 0;
}

// The message a host error object of this code carries (consumes the
// pending error text).
inline std::string ErrorMessage(int32_t code) {
    lua_State *L = HostEnvironment::Get().State();
    vorlaine::PushHostError(L, code);
    lua_getfield(L, -1, "message");
    std::string message = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 2);
    return message;
}

inline int EnvPort(const char *name) {
    const char *value = getenv(name);
    if (!value) ADD_FAILURE() << name << " is not set: run under tests/fixtures/with_servers.py";
    return value ? atoi(value) : 0;
}

inline std::string HttpBase() {
    return "http://127.0.0.1:" + std::to_string(EnvPort("QUIB_HTTP_PORT"));
}

inline std::string TempDir() {
    const char *dir = getenv("QUIB_TEST_TMP");
    return dir ? dir : "/tmp";
}

// A tag list under construction; Items() ends it.
class Tags {
public:
    Tags &Add(uint32_t tag, uintptr_t value) {
        items_.push_back({tag, value});
        return *this;
    }
    Tags &Add(uint32_t tag, const void *pointer) {
        return Add(tag, reinterpret_cast<uintptr_t>(pointer));
    }
    Tags &Url(const std::string &url) {
        urls_.push_back(url);
        return Add(ConnTagUrl, urls_.back().c_str());
    }
    const ConnectionTag *Items() {
        items_.push_back({0, 0});
        return items_.data();
    }

private:
    std::vector<ConnectionTag> items_;
    std::vector<std::string> urls_{};
};

inline double Now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Receives until the adapter reports anything but 0 (normally -1 at the
// end), for at most `seconds`.  Returns that result; the bytes go to body.
inline int32_t ReceiveAll(Connection *c, std::string *body, double seconds = 30) {
    std::vector<char> buffer(65536);
    double deadline = Now() + seconds;
    while (Now() < deadline) {
        int32_t got = -7;
        int32_t result = Adapter().receive(c, buffer.data(), (int32_t)buffer.size(), &got);
        if (result != 0) return result;
        if (got < 0 || got > (int32_t)buffer.size()) {
            ADD_FAILURE() << "ReceiveData reported " << got << " bytes";
            return -2;
        }
        body->append(buffer.data(), (size_t)got);
    }
    ADD_FAILURE() << "the transfer did not end within " << seconds << " s";
    return -3;
}

// The value of "key" in the server's JSON answer: a string (escapes
// decoded as far as the tests need) or a number's text; "" if missing.
inline std::string JsonField(const std::string &json, const std::string &key) {
    std::string needle = "\"" + key + "\": ";
    size_t at = json.find(needle);
    if (at == std::string::npos) return "";
    at += needle.size();
    std::string value;
    if (json[at] != '"') {
        while (at < json.size() && json[at] != ',' && json[at] != '}') value += json[at++];
        return value;
    }
    for (++at; at < json.size() && json[at] != '"'; ++at) {
        if (json[at] != '\\') {
            value += json[at];
            continue;
        }
        char escaped = json[++at];
        if (escaped == 'u') {
            value += static_cast<char>(strtol(json.substr(at + 1, 4).c_str(), nullptr, 16));
            at += 4;
        } else if (escaped == 'n') {
            value += '\n';
        } else if (escaped == 'r') {
            value += '\r';
        } else {
            value += escaped;
        }
    }
    return value;
}

// Byte i of the servers' generated bodies is i mod 251.
inline bool IsPattern(const std::string &body, size_t offset = 0) {
    for (size_t i = 0; i < body.size(); ++i)
        if (static_cast<unsigned char>(body[i]) != (offset + i) % 251) return false;
    return true;
}

// An open URL transfer, closed when the test leaves its scope.
class Transfer {
public:
    explicit Transfer(Connection *c) : c_(c) {}
    ~Transfer() { Close(); }
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;
    Connection *get() const { return c_; }
    void Close() {
        if (c_) Adapter().close(c_);
        c_ = nullptr;
    }

private:
    Connection *c_;
};

}  // namespace nettest
