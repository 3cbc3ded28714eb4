// The engine's connections: one record of every descriptor the engine holds, with the bytes each
// has under way; the application slots; the engine flavour of the blocking stream readers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "common/peer_io.h"
#include "engine/connection.h"
#include "lib/wire.h"

using EngineClock = std::chrono::steady_clock;

// An attached application's connection (-1: the slot is free).
struct AppLink {
    int fd = -1;
    Inbox in{Framing::control};
    Outbox out{kOutboxLimit};
    EngineClock::time_point deadline;  // for the message under way, once begun
};

// The channel to the framework (-1: none).
struct KorvaLink {
    int fd = -1;
    Inbox in{Framing::event};
    Outbox out{kOutboxLimit};
};

// What the daemon and the modules it drives share. The daemon owns it: it opens and closes the
// listening socket and the framework channel; the slot operations below and the senders
// (engine/message_send) open and close the others.
struct EngineLinks {
    int server = -1;  // the listening socket on kControlPort
    std::array<AppLink, kMaxMembers> apps;
    // Connections to other members' engines, by slot (never the local member's handle).
    std::array<int, kMaxMembers> members = [] {
        std::array<int, kMaxMembers> none;
        none.fill(-1);
        return none;
    }();
    KorvaLink korva;
    bool recording = false;  // the recorder feed the tools were last told of
};

extern EngineLinks links;

// Gives an application slot a fresh start for a connection just moved into it.
void openAppSlot(int slot, int fd);
// Frees an application slot: closes its connection and forgets its unread and unwritten bytes.
void closeAppSlot(int slot);
// The lowest free application slot, or -1.
int getFreeAppSocket();

// The connection's peer address; a peer that cannot be named (it has already reset the
// connection) is nobody's host.
uint32_t peerAddress(int fd);

// Run by the blocking readers when a signal interrupts their wait; the daemon sets it to its
// check for SIGINT. None: the wait goes on.
extern void (*onReadInterrupted)();

// Stream I/O, engine flavour: as the client's, but a failure (-1) is reported in perror form
// with the prefix "readAll" or "writeAll". Blocking; the loop itself never calls them.
int readAll(int fd, void* buffer, int size);
int writeAll(int fd, const void* buffer, int size);
// Reads one header; reports end of stream and read errors; puts the connection's peer address
// into header.sender.hostAddress.
int readMsgHeader(int fd, ControlHeader& header);
