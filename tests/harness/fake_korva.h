// A stand-in for the Korva framework on the engine's Event channel.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/event.h"
#include "lib/common.h"
#include "tests/harness/fd.h"

namespace harness {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Framework Event as seen on the channel.
struct RawEvent {
    int32_t type = 0;
    std::vector<uint8_t> data;
};

// Stand-in for Korva: listens on an ephemeral port, takes the engine's registration and sends
// it Events.
class FakeKorva {
  public:
    FakeKorva() {
        listen_.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
        socklen_t len = sizeof a;
        getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listen_.get(), 4);
    }

    uint16_t port() const { return port_; }

    // Accepts the engine's connection and returns the 12 registration bytes (empty on failure).
    std::vector<uint8_t> accept(std::chrono::milliseconds timeout = 20s) {
        if (!readable(listen_.get(), timeout)) return {};
        channel_.reset(::accept(listen_.get(), nullptr, nullptr));
        std::vector<uint8_t> reg(12);
        if (!readable(channel_.get(), timeout) || readAll(channel_.get(), reg.data(), 12) != 1)
            return {};
        return reg;
    }

    int channel() const { return channel_.get(); }
    void close() { channel_.reset(); }

    void send(int32_t type, const std::vector<uint8_t>& data) {
        sendRaw(type, int32_t(data.size()), data);
    }

    // Writes an Event head with any length, followed by the given bytes.
    void sendRaw(int32_t type, int32_t length, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> b(framework::kEventHeadSize);
        put32(&b[0], uint32_t(type));
        put32(&b[4], uint32_t(length));
        b.insert(b.end(), data.begin(), data.end());
        writeAll(channel_.get(), b.data(), int(b.size()));
    }

    std::optional<RawEvent> read(std::chrono::milliseconds timeout = 20s) {
        if (!readable(channel_.get(), timeout)) return std::nullopt;
        uint8_t head[framework::kEventHeadSize];
        if (readAll(channel_.get(), head, sizeof head) != 1) return std::nullopt;
        RawEvent e;
        e.type = int32_t(get32(head));
        e.data.resize(get32(head + 4));
        if (!e.data.empty() && readAll(channel_.get(), e.data.data(), int(e.data.size())) != 1)
            return std::nullopt;
        return e;
    }

    static std::vector<uint8_t> withAddress(std::vector<uint8_t> bytes, uint32_t address) {
        const auto* a = reinterpret_cast<const uint8_t*>(&address);
        bytes.insert(bytes.end(), a, a + 4);
        return bytes;
    }
    void newSession(uint8_t number, uint32_t initiator) {
        send(framework::kSessionEvent, withAddress({framework::kNewSession, number}, initiator));
    }
    void newPart(uint32_t address) {
        send(framework::kSessionEvent, withAddress({framework::kNewPart}, address));
    }
    void deletePart(uint32_t address) {
        send(framework::kSessionEvent, withAddress({framework::kDeletePart}, address));
    }
    void quit() { send(framework::kSessionEvent, {framework::kQuitEngine}); }

    // Returns once the engine has handled every Event sent before: an echo Event that selects
    // nothing comes back only after them.
    bool sync() {
        send(framework::kEchoEvent, {'A'});
        auto e = read();
        return e && e->type == framework::kEchoEvent && e->data == std::vector<uint8_t>{'A'};
    }

  private:
    Fd listen_, channel_;
    uint16_t port_ = 0;
};

}  // namespace harness
