// The media payload: codecs, payload checks and decoding one frame into samples.
#include "audio/payload.h"

#include <gsm/gsm.h>

#include <algorithm>

#include "lib/wire.h"

const Codec* codecOf(int payloadType) {
    for (const Codec& c : kCodecs)
        if (c.type == payloadType) return &c;
    return nullptr;
}

const char* payloadProblem(const Codec& codec, std::span<const uint8_t> payload) {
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
    return nullptr;
}

struct FrameDecoder::Gsm {
    gsm state = gsm_create();
    ~Gsm() {
        if (state) gsm_destroy(state);
    }
};

FrameDecoder::FrameDecoder() = default;
FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::reset() {
    gsm_.reset();
    adpcm = {};
}

std::span<int16_t> decodeFrame(const Codec& codec, std::span<const uint8_t> payload,
                               FrameDecoder& decoder, std::span<int16_t> out) {
    out = out.first(std::size_t(codec.frameSamples));
    const uint8_t* p = payload.data();
    switch (codec.type) {
        case PT_ADPCM:
            decoder.adpcm.prevValue = int16_t(get16(p));
            decoder.adpcm.stepIndex = p[2];
            adpcm_decoder(p + 3, out.data(), codec.frameSamples, decoder.adpcm);
            break;
        case PT_GSM:
            if (!decoder.gsm_) decoder.gsm_ = std::make_unique<FrameDecoder::Gsm>();
            for (int k = 0; k < codec.frameSamples / kGsmBlockSamples; ++k) {
                int16_t* block = out.data() + kGsmBlockSamples * k;
                if (!decoder.gsm_->state ||
                    gsm_decode(decoder.gsm_->state, const_cast<gsm_byte*>(p + kGsmFrameBytes * k),
                               block) < 0)
                    std::fill_n(block, kGsmBlockSamples, 0);
            }
            break;
        default:  // PT_PCM
            for (int k = 0; k < codec.frameSamples; ++k)
                out[std::size_t(k)] = int16_t(get16(p + 2 * k));
    }
    return out;
}
