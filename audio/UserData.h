// Reception statistics per sender: datagrams received, lost and late, the drift watch that
// resets a lagging sender's output port, and the statistics text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lib/rtp.h"

constexpr int32_t kStatMarker = 37;
constexpr int kStatSenders = 20;
constexpr int kSequenceWindow = 100;
constexpr int32_t kLateMs = 130;
constexpr uint32_t kDriftMs = 1000;

struct UserEntry {
    int32_t marker = 0;  // kStatMarker once initialised; other entries are never shown
    int32_t startTime = 0;
    int32_t startTimestamp = 0;
    int32_t lastArrival = 0;
    int32_t refSequence = 0;
    int32_t received = 0;
    int32_t lost = 0;
    int32_t late = 0;
};

// Indexed by the sender's member handle.
extern std::array<UserEntry, kStatSenders> data;

// The arrival clock; getTimeStamp unless a test sets another.
extern uint32_t (*statClock)();

// Starts the entry of the header's sender afresh; the datagram itself is not counted.
void init(const RtpHeader& header);
// Accounts for one datagram of a sender whose output port is open: 0 when it counted as lost,
// else 1. A sender whose arrivals lag its own clock by more than a second has its port reset,
// when the datagram may reset it (mayReset: it continues the sender's stream).
int frame(const RtpHeader& header, bool mayReset = true);
int getPercentLost(int i);
int getPercentLate(int i);
// Clears the counts of entry i; the next datagram becomes the new reference.
void reset(int i);
// The statistics text: header, one row per initialised entry, footer.
std::string statGetInfo();
