// The payload formats: ADPCM with its state before each frame, big-endian PCM, five GSM frames.
#include <gtest/gtest.h>

#include "tests/audio_fixture.h"

namespace {

using namespace audio_fixture;

// =============================================================================================
// Payloads

TEST_F(Audio, AdpcmPayloadCarriesTheStateBeforeEachFrame) {
    // The first frame falls to a negative level so that the second header shows the sign.
    Samples signal = speechLike(3 * kFrameSamples, 3);
    for (std::size_t k = 600; k < 800; ++k) signal[k] = -20000;
    AdpcmState expected;
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        Samples frame = slice(signal, std::size_t(f) * kFrameSamples, kFrameSamples);
        AdpcmState before = expected;
        Bytes codes = adpcmCode(frame, expected);
        Bytes payload(kAdpcmPayload, 0xEE);
        EncodeADPCM(frame.data(), payload.data(), adpcmsendstate);
        EXPECT_EQ(payload[0], uint8_t(uint16_t(before.prevValue) >> 8));
        EXPECT_EQ(payload[1], uint8_t(uint16_t(before.prevValue)));
        EXPECT_EQ(payload[2], before.stepIndex);
        EXPECT_EQ(Bytes(payload.begin() + 3, payload.end()), codes);
        EXPECT_EQ(adpcmsendstate.prevValue, expected.prevValue);
        EXPECT_EQ(adpcmsendstate.stepIndex, expected.stepIndex);
        if (f == 0) {
            EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 3), Bytes(3, 0x00));
        }
        if (f == 1) {
            EXPECT_LT(before.prevValue, 0) << "the sign is not exercised";
        }
    }
}

TEST(Payload, PcmIsBigEndian) {
    struct Case {
        int16_t sample;
        uint8_t high, low;
    };
    const Case cases[] = {{-2, 0xFF, 0xFE},     {1, 0x00, 0x01},     {0x1234, 0x12, 0x34},
                          {-32768, 0x80, 0x00}, {32767, 0x7F, 0xFF}, {0, 0x00, 0x00},
                          {-4660, 0xED, 0xCC}};
    Samples frame(kFrameSamples, 0);
    for (std::size_t k = 0; k < std::size(cases); ++k) frame[k * 100 + 7] = cases[k].sample;
    Bytes payload(kPcmPayload);
    EncodePCM(frame.data(), payload.data());
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        std::size_t at = 2 * (k * 100 + 7);
        EXPECT_EQ(payload[at], cases[k].high) << "sample " << cases[k].sample;
        EXPECT_EQ(payload[at + 1], cases[k].low) << "sample " << cases[k].sample;
    }
}

TEST_F(Audio, GsmPayloadIsFiveSignedFrames) {
    Samples signal = speechLike(2 * kFrameSamples, 4);
    for (int f = 0; f < 2; ++f) {
        Bytes payload(kGsmPayload + 1, 0xEE);
        EncodeGSM(signal.data() + f * kFrameSamples, payload.data());
        EXPECT_EQ(payload[kGsmPayload], 0xEE) << "written past 165 bytes";
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(payload[std::size_t(kGsmFrameBytes * k)] >> 4, 0xD)
                << "frame " << f << " block " << k;
    }
}

// GSM 06.10 keeps the sound rather than the exact waveform; on this signal the round trip
// measures about 9.5 dB SNR and a correlation of about 0.94 past the first frame, where the
// decoder's filters settle. Blocks in reverse order measure about 0.34 and 0 dB, blocks one late
// about 0 and -3 dB, a decoder state shared with a second voice about 0.64 and 2 dB; 0.8 and
// 5 dB separate working from broken.
TEST_F(Audio, GsmRoundTripKeepsSpeech) {
    Samples x = speechLike(10 * kFrameSamples, 5);
    ReferenceGsm receiver;
    Samples y;
    for (int f = 0; f < 10; ++f) {
        Bytes payload(kGsmPayload);
        EncodeGSM(x.data() + f * kFrameSamples, payload.data());
        Samples frame = receiver.decode(payload);
        y.insert(y.end(), frame.begin(), frame.end());
    }
    Samples xs = slice(x, kFrameSamples, 9 * kFrameSamples);
    Samples ys = slice(y, kFrameSamples, 9 * kFrameSamples);
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t k = 0; k < xs.size(); ++k) {
        xy += double(xs[k]) * ys[k];
        xx += double(xs[k]) * xs[k];
        yy += double(ys[k]) * ys[k];
    }
    double correlation = xy / std::sqrt(xx * yy);
    double snr = snrDb(xs, ys);
    RecordProperty("gsm_correlation", std::to_string(correlation));
    RecordProperty("gsm_snr_db", std::to_string(snr));
    EXPECT_GT(correlation, 0.8);
    EXPECT_GT(snr, 5.0);
}

}  // namespace
