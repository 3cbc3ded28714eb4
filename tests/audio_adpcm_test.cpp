// IMA ADPCM: known vectors, code length, the step and index tables, and coder/decoder agreement.
#include <gtest/gtest.h>

#include "tests/audio_fixture.h"

namespace {

using namespace audio_fixture;

// =============================================================================================
// IMA ADPCM

struct AdpcmVector {
    const char* name;
    AdpcmState start;
    Samples input;    // coded from start...
    Bytes codes;      // ...to exactly these bytes,
    Samples decoded;  // which decode from start to these samples;
    AdpcmState end;   // both leave this state
};

const AdpcmVector kAdpcmVectors[] = {
    {"1000 1000 -1000 from the start state",
     {0, 0},
     {1000, 1000, -1000},
     {0x77, 0xF0},
     {11, 41, -22},
     {-22, 24}},
    {"silence from the start state",
     {0, 0},
     Samples(16, 0),
     Bytes(8, 0x00),
     Samples(16, 0),
     {0, 0}},
    {"predictor clamps at 32767", {32000, 88}, {32767}, {0x00}, {32767}, {32767, 87}},
    {"predictor clamps at -32768", {-32000, 88}, {-32768}, {0x80}, {-32768}, {-32768, 87}},
    {"no samples leave the state alone", {123, 45}, {}, {}, {}, {123, 45}},
};

TEST(Adpcm, KnownVectorsCodeAndDecode) {
    for (const AdpcmVector& v : kAdpcmVectors) {
        SCOPED_TRACE(v.name);
        const std::size_t guard = 4;
        Bytes codes(v.codes.size() + guard, 0xA5);
        AdpcmState coder = v.start;
        adpcm_coder(v.input.data(), codes.data(), int(v.input.size()), coder);
        EXPECT_EQ(Bytes(codes.begin(), codes.begin() + long(v.codes.size())), v.codes);
        EXPECT_EQ(Bytes(codes.begin() + long(v.codes.size()), codes.end()), Bytes(guard, 0xA5))
            << "bytes after the codes were written";
        EXPECT_EQ(coder.prevValue, v.end.prevValue);
        EXPECT_EQ(coder.stepIndex, v.end.stepIndex);

        Samples out(v.decoded.size() + guard, 0x5A5A);
        AdpcmState decoder = v.start;
        adpcm_decoder(v.codes.data(), out.data(), int(v.decoded.size()), decoder);
        EXPECT_EQ(Samples(out.begin(), out.begin() + long(v.decoded.size())), v.decoded);
        EXPECT_EQ(Samples(out.begin() + long(v.decoded.size()), out.end()), Samples(guard, 0x5A5A))
            << "samples after the output were written";
        EXPECT_EQ(decoder.prevValue, v.end.prevValue);
        EXPECT_EQ(decoder.stepIndex, v.end.stepIndex);
    }
}

// n samples take (n + 1) / 2 bytes, the last one padded with a zero low nibble when n is odd;
// nothing beyond is written, and the decoder reads no more than that (the code buffer is exactly
// that long, which the sanitizer build checks) and writes exactly n samples.
TEST(Adpcm, CodeLengthFollowsSampleCount) {
    for (int n : {0, 1, 2, 3, 799, 800, 801}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        Samples input = speechLike(std::size_t(n), 7);
        const std::size_t bytes = std::size_t(n + 1) / 2;
        Bytes codes(bytes + 3, 0xA5);
        AdpcmState coder;
        adpcm_coder(input.data(), codes.data(), n, coder);
        EXPECT_EQ(Bytes(codes.begin() + long(bytes), codes.end()), Bytes(3, 0xA5));
        if (n % 2) {
            EXPECT_EQ(codes[bytes - 1] & 0x0F, 0);
        }

        Bytes exact(codes.begin(), codes.begin() + long(bytes));
        Samples out(std::size_t(n) + 3, 0x5A5A);
        AdpcmState decoder;
        adpcm_decoder(exact.data(), out.data(), n, decoder);
        EXPECT_EQ(Samples(out.begin() + n, out.end()), Samples(3, 0x5A5A));
        EXPECT_EQ(decoder.prevValue, coder.prevValue);
        EXPECT_EQ(decoder.stepIndex, coder.stepIndex);
    }
}

// One decoded code from predictor 0 at every step index, against the tables of the IMA ADPCM
// standard: the magnitude is step/8 plus step, step/2, step/4 for code bits 2, 1, 0, bit 3 is
// the sign, and the next index moves by the standard's adjustment, clamped to 0..88.
TEST(Adpcm, EveryStepAndIndexAdjustmentMatchesTheStandardTables) {
    constexpr int kSteps[89] = {
        7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
        25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
        88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
        307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
        1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
        3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
        12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
    constexpr int kIndexMoves[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    for (int index = 0; index <= kAdpcmMaxStepIndex; ++index) {
        for (int code = 0; code < 16; ++code) {
            const int s = kSteps[index];
            int magnitude =
                (s >> 3) + (code & 4 ? s : 0) + (code & 2 ? s >> 1 : 0) + (code & 1 ? s >> 2 : 0);
            int expected = std::clamp(code & 8 ? -magnitude : magnitude, -32768, 32767);
            AdpcmState state{0, uint8_t(index)};
            Bytes codes{uint8_t(code << 4)};
            Samples out = adpcmDecode(codes, 1, state);
            ASSERT_EQ(out[0], expected) << "index " << index << " code " << code;
            ASSERT_EQ(state.stepIndex, std::clamp(index + kIndexMoves[code & 7], 0, 88))
                << "index " << index << " code " << code;
        }
    }
}

// Over a long signal of speech, full-scale noise, a full-scale square wave (the predictor
// clamps) and silence: coding one sample at a time gives each sample's code and the coder's
// reconstruction; coding in frames packs the same codes high nibble first; decoding the frames
// gives exactly the reconstruction and the same final state.
TEST(Adpcm, DecoderReproducesTheCodersReconstruction) {
    Samples x = speechLike(16000, 1);
    Samples noise = whiteNoise(8000, 2);
    x.insert(x.end(), noise.begin(), noise.end());
    for (int k = 0; k < 8000; ++k) x.push_back(k / 40 % 2 ? 32767 : -32768);
    x.insert(x.end(), 8000, 0);
    ASSERT_EQ(x.size() % kFrameSamples, 0u);

    Samples reconstruction;
    std::vector<int> code;
    AdpcmState single;
    for (int16_t v : x) {
        uint8_t byte = 0;
        adpcm_coder(&v, &byte, 1, single);
        reconstruction.push_back(single.prevValue);
        code.push_back(byte >> 4);
    }

    AdpcmState coder, decoder;
    Samples decoded;
    for (std::size_t at = 0; at < x.size(); at += kFrameSamples) {
        Bytes codes = adpcmCode(slice(x, at, kFrameSamples), coder);
        for (std::size_t k = 0; k < codes.size(); ++k) {
            ASSERT_EQ(codes[k] >> 4, code[at + 2 * k]) << "sample " << at + 2 * k;
            ASSERT_EQ(codes[k] & 0x0F, code[at + 2 * k + 1]) << "sample " << at + 2 * k + 1;
        }
        Samples frame = adpcmDecode(codes, kFrameSamples, decoder);
        decoded.insert(decoded.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(coder.prevValue, single.prevValue);
    EXPECT_EQ(coder.stepIndex, single.stepIndex);
    EXPECT_EQ(decoder.prevValue, coder.prevValue);
    EXPECT_EQ(decoder.stepIndex, coder.stepIndex);
    EXPECT_EQ(decoded, reconstruction);

    // On this speech-like signal (harmonics up to 3.4 kHz plus noise) 4-bit IMA ADPCM measures
    // about 20 dB SNR; swapped nibbles give about -25 dB and flipped signs about -6 dB, so 15 dB
    // separates working from broken with room for a different signal.
    double snr = snrDb(slice(x, 0, 16000), slice(decoded, 0, 16000));
    EXPECT_GT(snr, 15.0);
    RecordProperty("adpcm_speech_snr_db", std::to_string(snr));
}

}  // namespace
