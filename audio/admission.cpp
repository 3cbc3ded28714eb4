// Admission of received datagrams per sender: budget and stream position.
#include "audio/admission.h"

#include <algorithm>
#include <cstdio>

#include "audio/Plugin_procs.h"

std::array<SenderAdmission, kStatSenders> admissions{};

namespace {

constexpr int32_t kWhole = 1000;  // one datagram in tokens
constexpr int32_t kFull = kBudgetBurst * kWhole;

// Milliseconds from `from` to `to` on the wrapping arrival clock; 0 when the clock went back.
int32_t since(uint32_t from, uint32_t to) {
    return std::max(int32_t(to - from), 0);
}

// Takes one datagram from the sender's budget; false when none is left.
bool spend(SenderAdmission& s, uint32_t now) {
    if (!s.known) {
        s.known = true;
        s.tokens = kFull;
    } else {
        // Capped before multiplying: a long silence only fills the budget.
        int32_t elapsed = std::min(since(s.lastRefill, now), kFull);
        s.tokens = std::min(kFull, s.tokens + elapsed * kBudgetPerSecond);
    }
    s.lastRefill = now;
    if (s.tokens < kWhole) return false;
    s.tokens -= kWhole;
    return true;
}

}  // namespace

Admission admitDatagram(SenderAdmission& s, const RtpHeader& h, bool portOpen, uint32_t now) {
    const uint16_t ahead = uint16_t(h.sequenceNumber - s.lastSequence);
    const bool continues = s.haveStream && ahead >= 1 && ahead <= kStreamWindow;
    const bool audio =
        h.payloadType == PT_ADPCM || h.payloadType == PT_GSM || h.payloadType == PT_PCM;
    // A STOP that does not continue the stream is not the sender's: dropped before it costs any
    // of the budget the sender's own frames need.
    if (h.payloadType == PT_STOP && s.haveStream && !continues) {
        ++s.outOfStream;
        return {};
    }
    if (!spend(s, now)) {
        ++s.overBudget;
        return {};
    }
    // The position moves with datagrams that continue it. A closed output starts the stream
    // afresh with the datagram that opens it; an open one whose stream has gone stale takes up
    // the next audio datagram's stream.
    const bool stale = since(s.lastContinued, now) > kStreamStaleMs;
    if (continues || !s.haveStream || !portOpen || (audio && stale)) {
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
