// Audio datagrams by hand for the recording tests: the 12-byte header and a payload, PCM frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "audio/Plugin_procs.h"
#include "lib/rtp.h"
#include "lib/wire.h"

namespace recording_test {

using Bytes = std::vector<uint8_t>;

// One copied datagram: header and payload.
inline Bytes datagram(int type, uint16_t seq, uint32_t ssrc, const Bytes& payload) {
    Bytes d(kRtpHeaderSize + payload.size());
    d[0] = 0x80;
    d[1] = uint8_t(type);
    put16(&d[2], seq);
    put32(&d[4], 1000u + seq * 100u);
    put32(&d[8], ssrc);
    std::copy(payload.begin(), payload.end(), d.begin() + kRtpHeaderSize);
    return d;
}

// A PCM frame whose every sample is value.
inline Bytes pcmPayload(int16_t value) {
    Bytes p = Bytes(std::size_t(kPcmPayload));
    for (std::size_t i = 0; i < p.size(); i += 2) put16(&p[i], uint16_t(value));
    return p;
}

inline Bytes pcm(uint16_t seq, uint32_t ssrc, int16_t value) {
    return datagram(PT_PCM, seq, ssrc, pcmPayload(value));
}

}  // namespace recording_test
