// RTP framing of media datagrams.
#include "lib/rtp.h"

#include <sys/time.h>

#include "lib/wire.h"

std::atomic<uint32_t> sequence{0};

// Byte 0 holds the version in its top two bits, then the padding and extension bits and the CSRC
// count; byte 1 holds the marker bit and the 7-bit payload type; bytes 2-11 hold sequence,
// timestamp and source.
RtpHeader parseRtpHeader(std::span<const uint8_t, kRtpHeaderSize> b) {
    RtpHeader h;
    h.version = b[0] >> 6;
    h.padding = b[0] & 0x20;
    h.extension = b[0] & 0x10;
    h.csrcCount = b[0] & 0x0F;
    h.marker = b[1] & 0x80;
    h.payloadType = b[1] & 0x7F;
    h.sequenceNumber = get16(&b[2]);
    h.timestamp = get32(&b[4]);
    h.ssrc = get32(&b[8]);
    return h;
}

void RTPfillHeader(uint8_t* buffer, int payloadType) {
    buffer[0] = uint8_t(kRtpVersion << 6);
    buffer[1] = uint8_t(payloadType & 0x7F);
    // The atomic fetch_add gives each caller its own value; the cast keeps only the low 16 bits.
    put16(&buffer[2], uint16_t(sequence.fetch_add(1, std::memory_order_relaxed)));
    put32(&buffer[4], getTimeStamp());
}

uint32_t getTimeStamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return timeStampAt(now.tv_sec, now.tv_usec);
}
