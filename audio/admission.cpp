// Admission of received datagrams per sender: budget and stream position.
#include "audio/admission.h"

#include <algorithm>
#include <cstdio>

#include "audio/Plugin_procs.h"

std::array<SenderAdmission, kStatSenders> admissions{};

namespace {

constexpr int32_t kWhole = 1000;  // one datagram in tokens

// Milliseconds from `from` to `to` on the wrapping arrival clock; 0 when the clock went back.
int32_t since(uint32_t from, uint32_t to) {
    return std::max(int32_t(to - from), 0);
}

// Takes one datagram from a budget of perSecond datagrams a second, burst at most; false when
// none is left.
bool spend(Budget& b, int32_t perSecond, int32_t burst, uint32_t now) {
    const int32_t full = burst * kWhole;
    if (!b.started) {
        b.started = true;
        b.tokens = full;
    } else {
        // Capped before multiplying: a long silence only fills the budget.
        int32_t elapsed = std::min(since(b.lastRefill, now), full);
        b.tokens = std::min(full, b.tokens + elapsed * perSecond);
    }
    b.lastRefill = now;
    if (b.tokens < kWhole) return false;
    b.tokens -= kWhole;
    return true;
}

}  // namespace

Admission admitDatagram(SenderAdmission& s, const RtpHeader& h, bool portOpen, uint32_t now) {
    s.known = true;
    const uint16_t ahead = uint16_t(h.sequenceNumber - s.lastSequence);
    const bool continues = s.haveStream && ahead >= 1 && ahead <= kStreamWindow;
    const bool audio =
        h.payloadType == PT_ADPCM || h.payloadType == PT_GSM || h.payloadType == PT_PCM;
    if (h.payloadType == PT_STOP) {
        // A STOP spends only the STOPs' own budget, and one that does not continue the stream is
        // not the sender's: neither costs the budget the sender's own frames need.
        if (!spend(s.stops, kStopBudgetPerSecond, kStopBudgetBurst, now)) {
            ++s.overBudget;
            return {};
        }
        if (s.haveStream && !continues) {
            ++s.outOfStream;
            return {};
        }
    } else if (!spend(s.frames, kBudgetPerSecond, kBudgetBurst, now)) {
        ++s.overBudget;
        return {};
    }
    // The position moves with datagrams that continue it. A closed output starts the stream
    // afresh with the frame that opens it; an open one whose stream has gone stale takes up the
    // next frame's stream. A STOP never starts a stream: otherwise a spoofed STOP that landed
    // once would become the position its sender's next guesses continue.
    const bool stale = since(s.lastContinued, now) > kStreamStaleMs;
    if (continues || (audio && (!s.haveStream || !portOpen || stale))) {
        s.haveStream = true;
        s.lastSequence = h.sequenceNumber;
        s.lastContinued = now;
    }
    return {true, continues};
}

std::string droppedText() {
    std::string text = "User\tover budget\tout of stream\toutput full\n";
    for (int i = 0; i < kStatSenders; ++i) {
        const SenderAdmission& s = admissions[std::size_t(i)];
        if (!s.known && !s.outOfStream) continue;
        char row[96];
        std::snprintf(row, sizeof row, "%d\t%u\t%u\t%u\n", i, s.overBudget, s.outOfStream,
                      s.outputFull);
        text += row;
    }
    return text;
}
