// The media payload: codecs, payload checks, encoding and decoding one frame.
#include "audio/payload.h"

#include <gsm/gsm.h>

#include <algorithm>

#include "lib/wire.h"

// Linear search of kCodecs by payload type; PT_STOP or any unknown type finds no row and yields
// null.
const Codec* codecOf(int payloadType) {
    for (const Codec& c : kCodecs)
        if (c.type == payloadType) return &c;
    return nullptr;
}

const char* payloadProblem(const Codec& codec, std::span<const uint8_t> payload) {
    // Only a payload shorter than the codec's payloadBytes fails here; longer ones pass, and the
    // extra bytes are never read.
    if (payload.size() < std::size_t(codec.payloadBytes)) {
        switch (codec.type) {
            case PT_ADPCM:
                return "ADPCM payload too short";
            case PT_GSM:
                return "GSM payload too short";
            default:
                return "PCM payload too short";
        }
    }
    // A step index beyond the codec's table cannot be decoded.
    if (codec.type == PT_ADPCM && payload[2] > kAdpcmMaxStepIndex)
        return "ADPCM step index beyond 88";
    // A payload that gets here has at least payloadBytes bytes, so decodeFrame may read its header
    // and body unchecked.
    return nullptr;
}

GsmState::~GsmState() {
    reset();
}

// Destroying the handle makes the next get() create a fresh one, so the next frame is coded as a
// stream's first.
void GsmState::reset() {
    if (handle_) gsm_destroy(static_cast<gsm>(handle_));
    handle_ = nullptr;
}

void* GsmState::get() {
    // When gsm_create fails, handle_ stays null and each later get() tries again.
    if (!handle_) handle_ = gsm_create();
    return handle_;
}

void encodeFrame(const Codec& codec, std::span<const int16_t> samples, StreamState& stream,
                 std::span<uint8_t> payload) {
    const int16_t* s = samples.data();
    uint8_t* p = payload.data();
    switch (codec.type) {
        case PT_ADPCM:
            // The header holds the state before this frame (3 bytes); adpcm_coder then packs 800
            // samples into 400 bytes after it, 403 in all.
            put16(p, uint16_t(stream.adpcm.prevValue));
            p[2] = stream.adpcm.stepIndex;
            adpcm_coder(s, p + 3, codec.frameSamples, stream.adpcm);
            break;
        case PT_GSM: {
            auto* state = static_cast<gsm>(stream.gsm.get());
            // 800 samples / 160 = 5 blocks, each written 33 bytes further on: 165 bytes.
            for (int k = 0; k < codec.frameSamples / kGsmBlockSamples; ++k)
                gsm_encode(state, const_cast<gsm_signal*>(s + kGsmBlockSamples * k),
                           p + kGsmFrameBytes * k);
            break;
        }
        default:  // PT_PCM
            for (int i = 0; i < codec.frameSamples; ++i) put16(p + 2 * i, uint16_t(s[i]));
    }
}

std::span<int16_t> decodeFrame(const Codec& codec, std::span<const uint8_t> payload,
                               StreamState& stream, std::span<int16_t> out) {
    out = out.first(std::size_t(codec.frameSamples));
    const uint8_t* p = payload.data();
    switch (codec.type) {
        case PT_ADPCM:
            // The state is taken from the payload, not from the last frame decoded, so a lost
            // frame does not throw the next one off.
            stream.adpcm.prevValue = int16_t(get16(p));
            stream.adpcm.stepIndex = p[2];
            adpcm_decoder(p + 3, out.data(), codec.frameSamples, stream.adpcm);
            break;
        case PT_GSM: {
            auto* state = static_cast<gsm>(stream.gsm.get());
            for (int k = 0; k < codec.frameSamples / kGsmBlockSamples; ++k) {
                int16_t* block = out.data() + kGsmBlockSamples * k;
                // Only the failing 160-sample block becomes silence; the other blocks of the frame
                // still decode.
                if (!state ||
                    gsm_decode(state, const_cast<gsm_byte*>(p + kGsmFrameBytes * k), block) < 0)
                    std::fill_n(block, kGsmBlockSamples, 0);
            }
            break;
        }
        default:  // PT_PCM
            for (int k = 0; k < codec.frameSamples; ++k)
                out[std::size_t(k)] = int16_t(get16(p + 2 * k));
    }
    return out;
}
