// UDP datagrams in tests: a bound socket, receiving with the source, sending to an address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "tests/harness/fd.h"

namespace harness {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A UDP socket bound to port on every address of the current namespace.
inline Fd udpSocket(uint16_t port) {
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind udp");
    return s;
}

// One datagram received on fd within timeout, with its source; nullopt when none came.
struct Datagram {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
};
inline std::optional<Datagram> receiveDatagram(int fd, std::chrono::milliseconds timeout = 2s) {
    if (!readable(fd, timeout)) return std::nullopt;
    Datagram d;
    d.bytes.resize(70000);
    socklen_t len = sizeof d.from;
    ssize_t n =
        recvfrom(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(std::size_t(n));
    return d;
}

// Sends bytes from fd to address:port (address in network order).
inline bool sendDatagram(int fd, uint32_t address, uint16_t port, const std::vector<uint8_t>& b) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(b.size());
}

}  // namespace harness
