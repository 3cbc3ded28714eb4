// The engine daemon: its sockets, the select loop and its dispatch, launching the media tools,
// shutdown, and the engine flavour of the stream readers.
#pragma once

#include <sys/select.h>

#include <array>
#include <span>

#include "engine/Event.h"
#include "engine/connection.h"
#include "engine/korva_procs.h"
#include "lib/wire.h"

extern int serverSocket;
// The new connection whose first message is being handled; an accepted attach moves it into an
// application slot. -1 at any other time.
extern int tmpSocket;
extern std::array<int, kMaxMembers> appSocket;
extern std::array<int, kMaxMembers> mbrSocket;
extern int korvaSock;
extern int inviteSocket;
extern int localSocket;
extern int dbState;

// Stream I/O, engine flavour: as the client's, but a failure (-1) is reported in perror form
// with the prefix "readAll" or "writeAll". Blocking; the loop itself never calls them.
int readAll(int fd, void* buffer, int size);
int writeAll(int fd, const void* buffer, int size);
// Reads one header; reports end of stream and read errors; puts the connection's peer address
// into header.sender.hostAddress.
int readMsgHeader(int fd, ControlHeader& header);

void initDaemon();
void openServerSocket();
// The select loop: every connection is read and written without blocking; a new connection has a
// few seconds for its whole first message, an application for a message it has begun.
[[noreturn]] void runDaemon();
void setFD(fd_set& set);
// Reads what has come for the application in slot; handles its message once whole.
void readAppMessage(int slot);
void handleAppMessage(int slot, const ControlHeader& header, const uint8_t* payload, int length);
void handleNewMessage(const ControlHeader& header, const uint8_t* payload, int length);

// What the loop does with a whole message, callable without it. The header's sender address is
// already the peer's. serveFirstMessage takes fd: an accepted attach moves it into an
// application slot, anything else closes it.
void serveFirstMessage(int fd, const ControlMessage& message);
void serveAppMessage(int slot, const ControlMessage& message);

// Returns an EVENT_ECHO on the framework channel (queued, written as far as it goes now), then
// acts on the Event. Never ends the process: the caller acts on the result.
KorvaAction serveKorvaEvent(const Event& event);

// Queues a packed control message for the application in slot and writes what the connection
// takes now. A failed write loses the message ("Engine: write error"); an application whose
// queue would overflow is dropped like one that closed its connection.
void queueAppMessage(int slot, std::span<const uint8_t> message);
// An application whose connection has ended or broken: unregistered, its slot freed.
void dropApp(int slot);
// Frees an application slot: closes its connection and forgets its unread and unwritten bytes.
void closeAppSlot(int slot);
// Gives an application slot a fresh start for a connection just moved into it.
void openAppSlot(int slot, int fd);

void quitDaemon();
// Runs the SIGINT shutdown when the signal has arrived; returns otherwise.
void serveInterrupt();
[[noreturn]] void killClbk(int signal);
int startApp(const char* name);
int start_process(const char* path);
int getFreeAppSocket();
int getFreeMbrSocket();
