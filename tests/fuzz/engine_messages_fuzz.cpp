// Fuzzing the control port: up to 24 connections send bytes in pieces of any size; each
// connection's bytes are assembled into control messages and served as the engine serves them,
// first as a new connection's first message, then as an attached application's. The session has
// members 0, 1 and 2, this host being member 1. Checked after every step: an application slot is
// registered exactly while it holds a connection, every connection the engine lets go is closed,
// an application that attaches learns exactly the member list and its handle, and nothing else is
// ever sent to anybody.
//
// Input: records of one byte, then a piece of the stream of one connection. The byte's low five
// bits name the connection (0..23, beyond that wrapping), its high three the piece's size
// (1, 2, 4 ... 128 bytes).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/connection.h"
#include "engine/control_clbks.h"
#include "engine/daemon.h"
#include "engine/links.h"
#include "engine/message_send.h"
#include "engine/session_manage.h"
#include "lib/wire.h"
#include "tests/fuzz/invariant.h"
#include "tests/fuzz/support.h"

namespace {

constexpr int kConnections = 24;  // more than the application slots

// What the engine writes to a connection arrives at the read end of its pipe.
struct Connection {
    int read = -1, write = -1;  // the pipe, kept for the whole run
    int fd = -1;                // the engine's descriptor for the connection now, -1 when none
    int slot = -1;              // its application slot once attached
    Inbox in;
};
std::array<Connection, kConnections> connections;

// What an application attaching to the session receives: the three members, then its handle.
std::vector<uint8_t> welcome;

MemberRecord frameworkMember(uint8_t lastOctet) {
    MemberRecord m;
    setName(m.userName, "user");
    uint8_t address[4] = {10, 0, 0, lastOctet};
    std::memcpy(&m.hostAddress, address, 4);
    return m;
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

void checkSlots(const Connection& current) {
    int registered = 0;
    for (int slot = 0; slot < kMaxMembers; ++slot) {
        check((links.apps[slot].fd >= 0) == (session.appActive[slot] != 0),
              "a slot is registered exactly while it holds a connection");
        registered += session.appActive[slot];
    }
    check(registered == session.noApps, "application count");
    for (const Connection& c : connections)
        if (c.slot >= 0)
            check(links.apps[c.slot].fd == c.fd, "an attached connection keeps its slot");
    // The others' pipes are looked at once the input is done.
    check(drain(current.read).empty(), "nothing is sent unasked");
}

// The engine has let the connection go: its descriptor must be closed.
void letGo(Connection& c) {
    check(!isOpen(c.fd), "a connection the engine lets go is closed");
    c.fd = -1;
    c.slot = -1;
    c.in = Inbox{};
}

void serve(Connection& c) {
    if (c.in.state == Assembly::broken) {
        if (c.slot >= 0)
            dropApp(c.slot);
        else
            close(c.fd);  // as the loop closes a new connection that announces too much
        letGo(c);
        return;
    }
    ControlMessage m = takeControlMessage(c.in);
    check(m.payload.size() == std::size_t(m.header.length > 0 ? m.header.length : 0),
          "payload of the announced length");
    m.header.sender.hostAddress = htonl(0x7F000001);  // the peer address of a local tool
    if (c.slot >= 0) {
        serveAppMessage(c.slot, m);
        if (links.apps[c.slot].fd != c.fd) letGo(c);
        return;
    }
    serveFirstMessage(c.fd, m);
    for (int slot = 0; slot < kMaxMembers; ++slot)
        if (links.apps[slot].fd == c.fd) c.slot = slot;
    if (c.slot < 0) {
        letGo(c);
        return;
    }
    check(drain(c.read) == welcome, "an attached application learns the members and its handle");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (Connection& c : connections) {
        int fds[2];
        check(pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0, "pipe");
        c.read = fds[0];
        c.write = fds[1];
    }
    for (uint8_t h = 0; h < 3; ++h) {
        MemberRecord m = frameworkMember(uint8_t(h + 1));
        m.handle = h;
        ControlHeader header = engineHeader(TAG_ADD_MEMBER);
        auto record = packMember(m);
        std::vector<uint8_t> message = packMessage(header, record.data(), int(record.size()));
        welcome.insert(welcome.end(), message.begin(), message.end());
    }
    uint8_t local[4];
    put32(local, 1);
    ControlHeader header = engineHeader(TAG_LOCAL_MEMBER);
    std::vector<uint8_t> message = packMessage(header, local, 4);
    welcome.insert(welcome.end(), message.begin(), message.end());
    // The engine's diagnostics would flood the fuzzer's output; its own reports keep their stream.
    stderr = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    session = SessionTable{};
    sessionAbandon();
    links = EngineLinks{};
    zefSessionNewFromServer(2, frameworkMember(1));
    zefSessionNewPartFromServer(frameworkMember(2));
    zefSessionNewPartFromServer(frameworkMember(3));

    std::size_t at = 0;
    while (at < size) {
        uint8_t record = data[at++];
        Connection& c = connections[(record & 0x1F) % kConnections];
        std::size_t n = std::min(std::size_t(1) << (record >> 5), size - at);
        std::span<const uint8_t> piece(data + at, n);
        at += n;
        if (c.fd < 0) {
            c.fd = dup(c.write);  // a new connection, accepted
            check(c.fd >= 0, "dup");
        }
        std::size_t used = 0;
        while (used < piece.size() && c.fd >= 0) {
            std::size_t took = inboxFeed(c.in, piece.subspan(used));
            check(took > 0 || c.in.state != Assembly::partial, "a partial message takes bytes");
            used += took;
            if (c.in.state != Assembly::partial) serve(c);
        }
        checkSlots(c);
    }

    for (Connection& c : connections) {
        check(drain(c.read).empty(), "nothing is sent unasked");
        if (c.slot >= 0) {
            dropApp(c.slot);
        } else if (c.fd >= 0) {
            close(c.fd);
        }
        if (c.fd >= 0) letGo(c);
        drain(c.read);
    }
    return 0;
}
