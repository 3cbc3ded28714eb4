// Admission of received datagrams per sender: a budget of datagrams, so that a flood in one
// member's name costs no decoding or port work, and the sender's stream position, so that only
// a datagram continuing the stream may close or reset the sender's output.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "audio/UserData.h"
#include "lib/rtp.h"

// A real sender sends 10 datagrams a second; the budget allows twice that, and a backlog of
// two seconds after a stall.
constexpr int32_t kBudgetPerSecond = 20;
constexpr int32_t kBudgetBurst = 20;
// A real sender sends one STOP per talk. STOPs have a budget of their own, so that a spoofer who
// tries sequence numbers until one lands in the stream gets a few tries a second, not thousands.
constexpr int32_t kStopBudgetPerSecond = 2;
constexpr int32_t kStopBudgetBurst = 4;
// A datagram continues its sender's stream when its sequence number lies 1..kStreamWindow
// after the last one that did: a few frames lost on the way still leave a STOP in the window.
constexpr int kStreamWindow = 32;
// A stream nothing has continued for this long (the sender's tool started again, or many
// datagrams lost) is taken up afresh by the next audio datagram.
constexpr int32_t kStreamStaleMs = 2000;

// A budget: datagrams left, in thousandths of a datagram, refilled with the arrival clock.
struct Budget {
    bool started = false;
    int32_t tokens = 0;
    uint32_t lastRefill = 0;  // arrival clock at the last refill
};

struct SenderAdmission {
    bool known = false;          // a datagram of this sender has been seen
    Budget frames;               // every datagram but STOPs
    Budget stops;                // STOPs
    bool haveStream = false;     // a stream position is known
    uint16_t lastSequence = 0;   // the last sequence number that continued the stream
    uint32_t lastContinued = 0;  // arrival clock of that datagram
    // Datagrams dropped: over a budget, a STOP outside the stream, a frame the sender's output
    // had no room for.
    uint32_t overBudget = 0;
    uint32_t outOfStream = 0;
    uint32_t outputFull = 0;
};

struct Admission {
    bool accepted = false;
    // The datagram continues the sender's stream: it may close or reset the sender's output.
    bool continuesStream = false;
};

// Decides on one datagram of a sender (header already checked: version 2, source 0..19) that
// arrives at `now` (milliseconds); portOpen tells whether the sender's output is open. Updates
// the sender's record: budget, stream position, drop counts.
Admission admitDatagram(SenderAdmission& sender, const RtpHeader& header, bool portOpen,
                        uint32_t now);

// Main thread only: the admission records of the senders, indexed by member handle.
extern std::array<SenderAdmission, kStatSenders> admissions;

// The drop counts as text: a heading, then one line per sender seen
// ("handle\tover budget\tout of stream\toutput full").
std::string droppedText();
