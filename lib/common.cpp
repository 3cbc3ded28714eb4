// Control messages, client flavour.
#include "lib/common.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <climits>

#include "lib/host.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly size bytes, each part arriving no later than deadline; a peer silent past the
// deadline counts as gone (0), like one that closed.
int readAllBy(int fd, uint8_t* buffer, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    // Each pass waits only for the time left before the shared deadline, so a peer trickling bytes
    // cannot stretch the whole read.
    while (got < size) {
        // Rounding up turns a remainder of 0.4 ms into a 1 ms wait instead of 0. A count of 0 or
        // less means the deadline has passed.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        // poll takes an int timeout, hence the clamp.
        int ready = poll(&p, 1, int(std::min<decltype(left)>(left, INT_MAX)));
        if (ready == 0) return 0;
        // A failed poll is treated like a failed read: errno from poll decides between a retry and
        // -1.
        ssize_t n = ready < 0 ? -1 : ::read(fd, buffer + got, size - got);
        if (n < 0) {
            // An interrupted wait retries, with the time left computed again.
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        // A read of 0 bytes means the peer closed.
        if (n == 0) return 0;
        got += std::size_t(n);
    }
    return 1;
}

// The rest of a message whose first `have` header bytes are already in wire.
int readMessageBy(int fd, std::array<uint8_t, kHeaderSize>& wire, std::size_t have,
                  ControlHeader& header, std::vector<uint8_t>& payload,
                  Clock::time_point deadline) {
    int r = readAllBy(fd, wire.data() + have, wire.size() - have, deadline);
    if (r != 1) return r;
    header = unpackHeader(wire);
    // The length is checked before any resize, so a huge announced length allocates nothing.
    if (header.length > kMaxPayload) return 0;
    // A length of zero or less means there is no payload to read.
    if (header.length <= 0) return 1;
    payload.resize(std::size_t(header.length));
    return readAllBy(fd, payload.data(), payload.size(), deadline);
}

}  // namespace

int readAll(int fd, void* buffer, int size) {
    // A negative size is read as zero.
    return readFully(fd, buffer, size < 0 ? 0 : std::size_t(size));
}

int writeAll(int fd, const void* buffer, int size) {
    return writeFully(fd, buffer, size < 0 ? 0 : std::size_t(size));
}

int sendControlMessage(int fd, const ControlHeader& header, const void* payload, int length) {
    std::vector<uint8_t> message = packMessage(header, payload, length);
    // The outcome of the write is dropped, and the result is 1 regardless.
    writeAll(fd, message.data(), int(message.size()));
    return 1;
}

int readMsgHeader(int fd, ControlHeader& header) {
    std::array<uint8_t, kHeaderSize> wire;
    int r = readAll(fd, wire.data(), int(wire.size()));
    if (r == 1) header = unpackHeader(wire);
    return r;
}

int readControlMessage(int fd, ControlHeader& header, std::vector<uint8_t>& payload) {
    payload.clear();
    std::array<uint8_t, kHeaderSize> wire;
    // Between messages the peer owes nothing: the first byte is waited for without a deadline.
    int r = readAll(fd, wire.data(), 1);
    if (r != 1) return r;
    // The deadline starts once the first byte is in, and the read goes on from header byte 1.
    return readMessageBy(fd, wire, 1, header, payload, Clock::now() + kPeerDeadline);
}

int readControlMessageBy(int fd, ControlHeader& header, std::vector<uint8_t>& payload,
                         std::chrono::steady_clock::time_point deadline) {
    payload.clear();
    std::array<uint8_t, kHeaderSize> wire;
    // Nothing is read beforehand, so the whole header, its first byte included, falls under the
    // caller's deadline.
    return readMessageBy(fd, wire, 0, header, payload, deadline);
}

ControlHeader clientHeader(int tag, int length) {
    ControlHeader h;
    h.tag = uint8_t(tag);
    setName(h.sender.userName, loginName());
    h.sender.hostAddress = ownHostAddress();
    h.length = length;
    return h;
}

sockaddr_in ipv4Address(uint32_t address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    // Only the port is converted to network order here. The address must already be in network
    // order.
    a.sin_port = htons(uint16_t(port));
    return a;
}
