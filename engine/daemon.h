// The engine daemon: the listening socket, the select loop over its table of watched connections
// and its dispatch, launching the media tools, shutdown.
#pragma once

#include <sys/select.h>

#include "common/result.h"
#include "engine/Event.h"
#include "engine/connection.h"
#include "engine/korva_procs.h"
#include "engine/links.h"
#include "lib/wire.h"

// Installs the signal handling, opens the listening socket and starts with no session. A port
// that cannot be bound fails ("Engine: can't bind daemon socket"): main then shuts down.
Result<void> initDaemon();
Result<void> openServerSocket();

// How a run of the loop ends: with the shutdown (quitDaemon: the tools are told to quit, every
// connection closed), or at once (the framework channel could not be written).
enum class DaemonEnd { shutdown, atOnce };
// The select loop: every connection is read and written without blocking; a new connection has a
// few seconds for its whole first message, an application for a message it has begun. Returns
// when the engine is to end (SIGINT, a quit from the framework, a channel that is lost); the
// caller ends the process.
DaemonEnd runDaemon();
// Reads what has come for the application in slot; handles its message once whole.
void readAppMessage(int slot);
void handleAppMessage(int slot, const ControlHeader& header, const uint8_t* payload, int length);
// The first message of the new connection fd; 1 when an accepted attach took fd into a slot.
int handleNewMessage(int fd, const ControlHeader& header, const uint8_t* payload, int length);

// What the loop does with a whole message, callable without it. The header's sender address is
// already the peer's. serveFirstMessage takes fd: an accepted attach moves it into an
// application slot, anything else closes it.
void serveFirstMessage(int fd, const ControlMessage& message);
void serveAppMessage(int slot, const ControlMessage& message);

// Returns an echo Event on the framework channel (queued, written as far as it goes now), then
// acts on the Event. Never ends the process: the caller acts on the result.
KorvaAction serveKorvaEvent(const Event& event);

void quitDaemon();
// True once SIGINT has arrived.
bool interruptRequested();
// Runs the SIGINT shutdown (killClbk) when the signal has arrived; returns otherwise. The
// blocking readers call it when a signal interrupts them.
void serveInterrupt();
[[noreturn]] void killClbk(int signal);
int startApp(const char* name);
int start_process(const char* path);
