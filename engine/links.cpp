// The engine's connections: the shared record, the application slots, the blocking readers.
#include "engine/links.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

EngineLinks links;
// Null until initDaemon sets it to serveInterrupt; while null, an interrupted blocking read simply
// goes on waiting.
void (*onReadInterrupted)() = nullptr;

namespace {

void interrupted() {
    if (onReadInterrupted) onReadInterrupted();
}

}  // namespace

// The whole AppLink is reset first, so no inbox bytes, outbox bytes or deadline of the slot's last
// connection carry over.
void openAppSlot(int slot, int fd) {
    links.apps[slot] = AppLink();
    links.apps[slot].fd = fd;
}

void closeAppSlot(int slot) {
    AppLink& app = links.apps[slot];
    if (app.fd >= 0) close(app.fd);
    app = AppLink();
}

int getFreeAppSocket() {
    for (int slot = 0; slot < kMaxMembers; ++slot)
        if (links.apps[slot].fd < 0) return slot;
    return -1;
}

// Gives the IPv4 address in network byte order; a failed getpeername or a non-IPv4 peer yields
// INADDR_ANY.
uint32_t peerAddress(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    bool named = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                 peer.sin_family == AF_INET;
    return named ? peer.sin_addr.s_addr : htonl(INADDR_ANY);
}

int readAll(int fd, void* buffer, int size) {
    // A negative size is read as zero bytes.
    int r = readFully(fd, buffer, size < 0 ? 0 : std::size_t(size), interrupted);
    if (r < 0) std::perror("readAll");
    return r;
}

int writeAll(int fd, const void* buffer, int size) {
    int r = writeFully(fd, buffer, size < 0 ? 0 : std::size_t(size));
    if (r < 0) std::perror("writeAll");
    return r;
}

int readMsgHeader(int fd, ControlHeader& header) {
    std::array<uint8_t, kHeaderSize> wire;
    int r = readAll(fd, wire.data(), int(wire.size()));
    if (r == 0) std::fputs("Engine: connection broken\n", stderr);
    if (r < 0) std::fputs("Engine: reading error\n", stderr);
    // Only 1 means the whole header came; 0 (end of stream) and -1 (error) are passed back
    // unchanged.
    if (r != 1) return r;
    header = unpackHeader(wire);
    // Whatever sender address the header carried is replaced by the connection's real peer.
    header.sender.hostAddress = peerAddress(fd);
    return 1;
}
