// Reception statistics per sender.
#include "audio/UserData.h"

#include <cstdio>

#include "audio/Plugin_procs.h"

std::array<UserEntry, kStatSenders> data{};
uint32_t (*statClock)() = getTimeStamp;

namespace {

// The entry of the header's sender, or null for a synchronisation source that names no member.
UserEntry* entryOf(const RtpHeader& header) {
    // Handles 0..19 map to their entries. Any other source gives null, which init ignores and
    // frame reports as 1, not lost.
    return header.ssrc < uint32_t(kStatSenders) ? &data[header.ssrc] : nullptr;
}

int percent(int32_t part, int32_t whole) {
    // The product is widened to 64 bits so that part * 100 cannot overflow, and the result rounds
    // toward zero: 3 lost of 40 received gives 300 / 40 = 7. An entry with nothing received shows
    // 0.
    return whole == 0 ? 0 : int(int64_t(part) * 100 / whole);
}

}  // namespace

void init(const RtpHeader& header) {
    UserEntry* e = entryOf(header);
    if (!e) return;
    int32_t now = int32_t(statClock());
    // Setting the marker last makes the entry appear in statGetInfo.
    e->received = e->lost = e->late = 0;
    e->lastArrival = e->startTime = now;
    e->refSequence = header.sequenceNumber;
    e->startTimestamp = int32_t(header.timestamp);
    e->marker = kStatMarker;
}

int frame(const RtpHeader& header, bool mayReset) {
    UserEntry* e = entryOf(header);
    if (!e) return 1;
    // After init or reset, received is 0, so the first datagram only takes the arrival and
    // reference sequence; it is never counted lost or late.
    if (++e->received == 1) {
        e->lastArrival = int32_t(statClock());
        e->refSequence = header.sequenceNumber;
        return 1;
    }
    int result = 1;
    int32_t seq = header.sequenceNumber;
    // Only a number below the reference by less than kSequenceWindow counts as lost: with
    // reference 500, 450 is lost but 350 and 600 are not.
    if (seq < e->refSequence && e->refSequence - seq < kSequenceWindow) {
        ++e->lost;
        result = 0;
    }
    int32_t now = int32_t(statClock());
    // The sum is done unsigned so it wraps instead of overflowing. With a last arrival of 1000 and
    // now at 1200, 1130 < 1200 counts as late.
    if (int32_t(uint32_t(e->lastArrival) + uint32_t(kLateMs)) < now) ++e->late;
    e->lastArrival = now;
    // With the stream timestamp 4000 ahead of its start and 5200 ms elapsed, 5000 < 5200 and the
    // port is reset, unless mayReset is false.
    uint32_t expected = header.timestamp - uint32_t(e->startTimestamp) + kDriftMs;
    uint32_t elapsed = uint32_t(now) - uint32_t(e->startTime);
    if (expected < elapsed && mayReset) reset_out_port(int(header.ssrc));
    return result;
}

int getPercentLost(int i) {
    // i must be 0..kStatSenders-1; the index is unchecked.
    return percent(data[std::size_t(i)].lost, data[std::size_t(i)].received);
}
int getPercentLate(int i) {
    return percent(data[std::size_t(i)].late, data[std::size_t(i)].received);
}

void reset(int i) {
    UserEntry& e = data[std::size_t(i)];
    // The marker, start times and reference are kept, so the entry stays listed.
    e.received = e.lost = e.late = 0;
}

std::string statGetInfo() {
    std::string text =
        "                           STATISTICS\n"
        "___________________________________________________\n"
        "User\treceived\tlost\tlost %\tlate\tlate %\n"
        "__________________________________________________\n";
    for (int i = 0; i < kStatSenders; ++i) {
        const UserEntry& e = data[std::size_t(i)];
        if (e.marker != kStatMarker) continue;
        char row[128];
        std::snprintf(row, sizeof row, "%d\t%d\t%d\t%d\t%d\t%d\n", i, e.received, e.lost,
                      getPercentLost(i), e.late, getPercentLate(i));
        text += row;
    }
    text += "__________________________________________________";
    return text;
}
