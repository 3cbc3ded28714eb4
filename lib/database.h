// Recorder feed: copies of sent and received media datagrams to the recorder on UDP port 55555
// of this host.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint16_t kRecorderPort = 55555;

// Non-zero while copies are made. Read by the sending thread before each copy.
extern std::atomic<int> database;

// Opens (or, when one is already open, reuses) the recorder socket bound to localPort, aims it
// at the recorder and switches the feed on: 1. When the socket cannot be opened or bound: 0, and
// the feed is left off for the caller to decide.
int dbInit(int localPort);
// Switches the feed off and closes the recorder socket once no copy is being sent on it.
void dbClose();
// Sends one copy; 1 when sent, 0 when the feed is off or the send failed (reported).
int dbAdd(const uint8_t* buffer, int length);
