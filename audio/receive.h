// The receive work of the audio tool: polls the engine connection and the data socket and takes
// in a bounded batch of control messages and datagrams, so that neither a flood of datagrams nor
// a busy control channel keeps the other waiting.
#pragma once

#include "lib/application.h"

// Rounds per run; each round handles a ready control message and a ready datagram.
constexpr int kReceiveBatch = 32;

// One run: the first poll waits up to pollMicroseconds, the later rounds take only what is
// already there. False when nothing was ready at the first poll. A quit message ends the
// program from inside (through the library's quit callback).
bool receiveBatch(ZefApp* app, long pollMicroseconds);

// Gives the data socket room for a few seconds of every member's datagrams while the main
// thread is busy elsewhere.
void enlargeReceiveBuffer(ZefApp* app);
