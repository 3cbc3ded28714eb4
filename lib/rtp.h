// RTP framing of media datagrams: the 12-byte header, the process-wide sequence counter and the
// millisecond clock that stamps datagrams and arrival times.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr std::size_t kRtpHeaderSize = 12;
constexpr uint8_t kRtpVersion = 2;
// Added to the wall clock in milliseconds; only differences of clock values matter.
constexpr uint32_t kClockOffset = 1558573384;

// The fields of a received header.
struct RtpHeader {
    uint8_t version = 0;
    bool padding = false;
    bool extension = false;
    uint8_t csrcCount = 0;
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequenceNumber = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;  // the sender's member handle; 0xFFFFFFFF while it knows none
};

RtpHeader parseRtpHeader(std::span<const uint8_t, kRtpHeaderSize> bytes);

// Counter whose low 16 bits number every datagram the process sends, from 0, whatever the
// payload type or destination; the sending thread and the main thread both advance it.
extern std::atomic<uint32_t> sequence;

// Fills the first 12 bytes of buffer: version 2, the payload type, the next sequence number and
// the current clock. The synchronisation source (bytes 8-11) is left to the caller.
void RTPfillHeader(uint8_t* buffer, int payloadType);

// The clock value for a wall-clock time: milliseconds plus kClockOffset, modulo 2^32.
constexpr uint32_t timeStampAt(int64_t seconds, int64_t microseconds) {
    return uint32_t(uint64_t(seconds * 1000 + microseconds / 1000) + kClockOffset);
}

// The clock value now.
uint32_t getTimeStamp();
