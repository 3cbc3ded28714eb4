// Stand-ins on the control port: an application and an engine, and the messages they trade.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/common.h"
#include "tests/harness/fd.h"

namespace harness {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The 56 wire bytes of a header with only tag and length set.
inline std::array<uint8_t, kHeaderSize> wireHeader(uint8_t tag, int32_t length) {
    ControlHeader h;
    h.tag = tag;
    return packHeader(h, length);
}

// One control message as received.
struct Message {
    ControlHeader header;
    std::vector<uint8_t> payload;
};

// Short text for a message from the engine: "ADD 2", "DELETE 1", "LOCAL 0", "QUIT", "TAG 24".
inline std::string describe(const Message& m) {
    auto handle = [&]() -> std::string {
        if (m.payload.size() < 4) return "?";
        return std::to_string(int32_t(get32(m.payload.data())));
    };
    switch (m.header.tag) {
        case TAG_ADD_MEMBER:
            return "ADD " + (m.payload.empty() ? std::string("?") : std::to_string(m.payload[0]));
        case TAG_DELETE_MEMBER:
            return "DELETE " + handle();
        case TAG_LOCAL_MEMBER:
            return "LOCAL " + handle();
        case TAG_QUIT:
            return "QUIT";
        default:
            return "TAG " + std::to_string(m.header.tag);
    }
}

// Stand-in application on a control port: connects, optionally attaches, reads messages.
class FakeApp {
  public:
    // Connects to the control port of address (network order); throws when it cannot.
    explicit FakeApp(uint32_t address = htonl(INADDR_LOOPBACK), int socketFd = -1) {
        fd_.reset(socketFd >= 0 ? socketFd : socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address;
        a.sin_port = htons(kControlPort);
        if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
    }

    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

    void send(uint8_t tag, const std::vector<uint8_t>& payload = {}) {
        ControlHeader h;
        h.tag = tag;
        sendControlMessage(fd_.get(), h, payload.data(), int(payload.size()));
    }
    void attach(uint16_t port = 12567) {
        std::vector<uint8_t> p(2);
        put16(p.data(), port);
        send(TAG_APP_ATTACH, p);
    }
    void detach() { send(TAG_APP_DETACH, {0, 0, 0x31, 0x17}); }

    // The next message, or nullopt on timeout or end of stream.
    std::optional<Message> next(std::chrono::milliseconds timeout = 20s) {
        if (!readable(fd_.get(), timeout)) return std::nullopt;
        Message m;
        if (readMsgHeader(fd_.get(), m.header) != 1) return std::nullopt;
        if (m.header.length > 0) {
            m.payload.resize(std::size_t(m.header.length));
            if (readAll(fd_.get(), m.payload.data(), m.header.length) != 1) return std::nullopt;
        }
        received.push_back(m);
        return m;
    }

    // Descriptions of the next n messages (fewer when they stop coming).
    std::vector<std::string> take(std::size_t n, std::chrono::milliseconds timeout = 20s) {
        std::vector<std::string> got;
        while (got.size() < n) {
            auto m = next(timeout);
            if (!m) break;
            got.push_back(describe(*m));
        }
        return got;
    }

    // True when the engine closed the connection (end of stream within timeout).
    bool closedByPeer(std::chrono::milliseconds timeout = 20s) {
        if (!readable(fd_.get(), timeout)) return false;
        char c;
        return recv(fd_.get(), &c, 1, MSG_PEEK) == 0;
    }

    // True when nothing arrives within quiet.
    bool silent(std::chrono::milliseconds quiet = 200ms) { return !readable(fd_.get(), quiet); }

    std::vector<Message> received;

  private:
    Fd fd_;
};

// Stand-in for the engine of a host: takes one application's connection on the control port and
// sends it control messages.
class FakeEngine {
  public:
    FakeEngine() {
        listen_.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(kControlPort);
        if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind 5000");
        ::listen(listen_.get(), 4);
    }

    // Accepts the application and reads its first message (the attach); false on timeout.
    bool accept(std::chrono::milliseconds timeout = 20s) {
        if (!readable(listen_.get(), timeout)) return false;
        conn_.reset(::accept(listen_.get(), nullptr, nullptr));
        auto m = next(timeout);
        attach_ = m ? std::optional<Message>(*m) : std::nullopt;
        return m && m->header.tag == TAG_APP_ATTACH;
    }
    const std::optional<Message>& attachMessage() const { return attach_; }

    int fd() const { return conn_.get(); }
    void close() { conn_.reset(); }

    void send(uint8_t tag, const std::vector<uint8_t>& payload = {}, uint8_t sessionId = 0) {
        ControlHeader h;
        h.tag = tag;
        h.sessionId = sessionId;
        sendControlMessage(conn_.get(), h, payload.data(), int(payload.size()));
    }
    void addMember(uint8_t handle, uint32_t address, const char* name = "user") {
        MemberRecord m;
        m.handle = handle;
        setName(m.userName, name);
        m.hostAddress = address;
        auto b = packMember(m);
        send(TAG_ADD_MEMBER, {b.begin(), b.end()});
    }
    void handleMessage(uint8_t tag, int32_t handle, uint8_t sessionId = 0) {
        std::vector<uint8_t> p(4);
        put32(p.data(), uint32_t(handle));
        send(tag, p, sessionId);
    }
    void deleteMember(int32_t handle) { handleMessage(TAG_DELETE_MEMBER, handle); }
    void localMember(int32_t handle, uint8_t sessionId = 0) {
        handleMessage(TAG_LOCAL_MEMBER, handle, sessionId);
    }

    // The next message from the application, or nullopt on timeout or end of stream.
    std::optional<Message> next(std::chrono::milliseconds timeout = 20s) {
        if (!readable(conn_.get(), timeout)) return std::nullopt;
        Message m;
        if (readMsgHeader(conn_.get(), m.header) != 1) return std::nullopt;
        if (m.header.length > 0) {
            m.payload.resize(std::size_t(m.header.length));
            if (readAll(conn_.get(), m.payload.data(), m.header.length) != 1) return std::nullopt;
        }
        return m;
    }

    // True when the application closed its end within timeout.
    bool closedByPeer(std::chrono::milliseconds timeout = 20s) {
        if (!readable(conn_.get(), timeout)) return false;
        char c;
        return recv(conn_.get(), &c, 1, MSG_PEEK) == 0;
    }

  private:
    Fd listen_, conn_;
    std::optional<Message> attach_;
};

// Payloads of the member messages: a MemberRecord, and a handle.
inline std::vector<uint8_t> memberBytes(uint8_t handle, const char* name, uint32_t address) {
    MemberRecord m;
    m.handle = handle;
    setName(m.userName, name);
    m.hostAddress = address;
    auto b = packMember(m);
    return {b.begin(), b.end()};
}

inline std::vector<uint8_t> handleBytes(int32_t handle) {
    std::vector<uint8_t> b(4);
    put32(b.data(), uint32_t(handle));
    return b;
}

}  // namespace harness
