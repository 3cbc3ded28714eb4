// The media payload: payload types, each codec's frame and payload size, the checks a received
// payload must pass, and encoding and decoding one frame of any codec. The audio tool and the
// recorder both go through here; a new codec is one more row of kCodecs, its check, its encoder
// and its decoder below.
#pragma once

#include <cstdint>
#include <span>

#include "audio/adpcm.h"
#include "audio/frame.h"

enum PayloadType : int {
    PT_ADPCM = 13,
    PT_GSM = 14,
    PT_PCM = 15,
    PT_STOP = 19,  // no payload: the sender stopped talking
};

// GSM 06.10: five blocks of 160 samples, 33 bytes each.
constexpr int kGsmFrameBytes = 33;
constexpr int kGsmBlockSamples = 160;
constexpr int kGsmPayload = 5 * kGsmFrameBytes;  // 165
// ADPCM: the predictor (16 bits, big-endian) and the step index the frame starts from, then two
// 4-bit codes a byte.
constexpr int kAdpcmPayload = 3 + media::kFrameSamples / 2;  // 403
// PCM: 16-bit big-endian samples.
constexpr int kPcmPayload = media::kFrameSamples * 2;  // 1600

// A codec as its payload carries it: the frame is a property of the codec, so a codec with frames
// of another length or rate says so here.
struct Codec {
    PayloadType type;
    const char* name;  // as messages call it
    int rate;          // samples a second
    int frameSamples;  // samples in one datagram's frame
    int payloadBytes;  // the payload of one frame, as a tool sends it
};
inline constexpr Codec kCodecs[] = {
    {PT_ADPCM, "ADPCM", media::kRate, media::kFrameSamples, kAdpcmPayload},
    {PT_GSM, "GSM", media::kRate, media::kFrameSamples, kGsmPayload},
    {PT_PCM, "PCM", media::kRate, media::kFrameSamples, kPcmPayload},
};
// The codec of a payload type; null for a type that carries no audio frame (PT_STOP, unknown).
const Codec* codecOf(int payloadType);

// The longest frame any codec decodes to, and the longest payload any codec sends.
constexpr int kMostFrameSamples = [] {
    int most = 0;
    for (const Codec& c : kCodecs) most = c.frameSamples > most ? c.frameSamples : most;
    return most;
}();
constexpr int kLongestPayload = [] {
    int most = 0;
    for (const Codec& c : kCodecs) most = c.payloadBytes > most ? c.payloadBytes : most;
    return most;
}();

// Whether every codec's frames are at rate samples a second.
constexpr bool allCodecsAt(int rate) {
    for (const Codec& c : kCodecs)
        if (c.rate != rate) return false;
    return true;
}

// Why a received payload of the codec cannot be decoded ("GSM payload too short", "ADPCM step
// index beyond 88"); null when it can. Bytes beyond the codec's payload are ignored. This is the
// one check: decodeFrame trusts a payload that passed it.
const char* payloadProblem(const Codec& codec, std::span<const uint8_t> payload);

// libgsm's state for one direction of one stream, made on first use.
class GsmState {
  public:
    GsmState() = default;
    ~GsmState();
    GsmState(const GsmState&) = delete;
    GsmState& operator=(const GsmState&) = delete;
    // The next frame is coded as the first.
    void reset();
    // libgsm's handle, made now when there is none yet; null when none can be made.
    void* get();

  private:
    void* handle_ = nullptr;
};

// What one stream (one sender's frames, sent or received) keeps from frame to frame, codec by
// codec: one stream per sender, so that a sender's frames are decoded as a decoder that saw only
// that sender's frames decodes them.
struct StreamState {
    GsmState gsm;
    AdpcmState adpcm;  // where the last ADPCM frame ended
    // Forgets the stream: the next frame is coded as the first.
    void reset() {
        gsm.reset();
        adpcm = {};
    }
};

// Encodes the codec's frame (codec.frameSamples samples) into codec.payloadBytes bytes of
// payload, going on from the stream's state. An ADPCM frame carries the state it starts from.
void encodeFrame(const Codec& codec, std::span<const int16_t> samples, StreamState& stream,
                 std::span<uint8_t> payload);

// Decodes one frame whose payload passed payloadProblem into the first codec.frameSamples samples
// of out (which holds at least that many); returns them. An ADPCM frame starts from the state
// its payload carries. A GSM block the decoder rejects, or one without a decoder state, is
// silence.
std::span<int16_t> decodeFrame(const Codec& codec, std::span<const uint8_t> payload,
                               StreamState& stream, std::span<int16_t> out);
