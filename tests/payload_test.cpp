// The media payload: which payload types carry a frame, the checks a received payload must pass,
// and decoding a frame of each codec with a sender's decoder.
#include "audio/payload.h"

#include <gsm/gsm.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "lib/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// A voiced-sounding frame: a few harmonics, different for each seed.
Samples voiced(int seed) {
    Samples s = Samples(std::size_t(media::kFrameSamples));
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / media::kRate;
        s[i] = int16_t(6000 * std::sin(2 * M_PI * (110 + 17 * seed) * t) +
                       3000 * std::sin(2 * M_PI * (330 + 29 * seed) * t));
    }
    return s;
}

// A frame encoded as GSM by an encoder of the test's own.
struct GsmEncoder {
    gsm handle = gsm_create();
    ~GsmEncoder() { gsm_destroy(handle); }
    Bytes encode(Samples s) {
        Bytes p = Bytes(std::size_t(kGsmPayload));
        for (int k = 0; k < 5; ++k)
            gsm_encode(handle, s.data() + kGsmBlockSamples * k, p.data() + kGsmFrameBytes * k);
        return p;
    }
};

Samples decode(int type, const Bytes& payload, FrameDecoder& decoder) {
    std::array<int16_t, kMostFrameSamples> out{};
    auto heard = decodeFrame(*codecOf(type), payload, decoder, out);
    return Samples(heard.begin(), heard.end());
}

}  // namespace

TEST(Payload, TypesThatCarryAFrame) {
    struct Case {
        const char* name;
        int type;
        bool frame;
    };
    const Case cases[] = {
        {"ADPCM", PT_ADPCM, true}, {"GSM", PT_GSM, true}, {"PCM", PT_PCM, true},
        {"STOP", PT_STOP, false},  {"type 0", 0, false},  {"type 20", 20, false},
        {"type 127", 127, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Codec* codec = codecOf(c.type);
        ASSERT_EQ(codec != nullptr, c.frame);
        if (!codec) continue;
        EXPECT_EQ(codec->type, c.type);
        EXPECT_EQ(std::string(codec->name), c.name);
        // Every codec here fills the tool's frame at the device's rate.
        EXPECT_EQ(codec->rate, media::kRate);
        EXPECT_EQ(codec->frameSamples, media::kFrameSamples);
    }
}

TEST(Payload, ChecksNameWhatIsWrong) {
    Bytes adpcm(std::size_t(kAdpcmPayload), 0x11);
    adpcm[2] = kAdpcmMaxStepIndex;
    Bytes badStep = adpcm;
    badStep[2] = kAdpcmMaxStepIndex + 1;
    struct Case {
        const char* name;
        int type;
        Bytes payload;
        const char* problem;  // null: decodable
    };
    const Case cases[] = {
        {"ADPCM", PT_ADPCM, adpcm, nullptr},
        {"ADPCM one byte short", PT_ADPCM, Bytes(adpcm.begin(), adpcm.end() - 1),
         "ADPCM payload too short"},
        {"ADPCM step index 89", PT_ADPCM, badStep, "ADPCM step index beyond 88"},
        {"ADPCM empty", PT_ADPCM, {}, "ADPCM payload too short"},
        {"GSM", PT_GSM, Bytes(kGsmPayload), nullptr},
        {"GSM one byte short", PT_GSM, Bytes(kGsmPayload - 1), "GSM payload too short"},
        {"PCM", PT_PCM, Bytes(kPcmPayload), nullptr},
        {"PCM with bytes beyond", PT_PCM, Bytes(kPcmPayload + 100), nullptr},
        {"PCM one byte short", PT_PCM, Bytes(kPcmPayload - 1), "PCM payload too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* problem = payloadProblem(*codecOf(c.type), c.payload);
        EXPECT_EQ(problem ? std::string(problem) : "decodable",
                  c.problem ? std::string(c.problem) : "decodable");
    }
}

TEST(Payload, PcmIsBigEndianSamples) {
    const Samples said = voiced(1);
    Bytes p = Bytes(std::size_t(kPcmPayload));
    for (std::size_t i = 0; i < said.size(); ++i) put16(&p[2 * i], uint16_t(said[i]));
    FrameDecoder decoder;
    EXPECT_EQ(decode(PT_PCM, p, decoder), said);
}

// An ADPCM frame starts from the state its payload carries, whatever the decoder decoded
// before; the decoder keeps where the frame ended.
TEST(Payload, AdpcmStartsFromTheStateInItsPayload) {
    const Samples said = voiced(2);
    AdpcmState sender{1234, 40};
    Bytes p = Bytes(std::size_t(kAdpcmPayload));
    put16(p.data(), uint16_t(sender.prevValue));
    p[2] = sender.stepIndex;
    adpcm_coder(said.data(), p.data() + 3, media::kFrameSamples, sender);

    AdpcmState reference{1234, 40};
    Samples expected(said.size());
    adpcm_decoder(p.data() + 3, expected.data(), media::kFrameSamples, reference);

    FrameDecoder decoder;
    decoder.adpcm = {-500, 7};  // as a frame before left it
    EXPECT_EQ(decode(PT_ADPCM, p, decoder), expected);
    EXPECT_EQ(decoder.adpcm.prevValue, reference.prevValue);
    EXPECT_EQ(decoder.adpcm.stepIndex, reference.stepIndex);
}

// GSM keeps state from frame to frame: one decoder per stream hears it as the sender's own
// decoder would; a decoder reset hears the next frame as the first.
TEST(Payload, GsmDecoderFollowsOneStreamAndResets) {
    GsmEncoder encoder;
    const Bytes first = encoder.encode(voiced(3)), second = encoder.encode(voiced(4));
    FrameDecoder stream, fresh;
    const Samples streamFirst = decode(PT_GSM, first, stream);
    EXPECT_EQ(streamFirst, decode(PT_GSM, first, fresh));
    const Samples streamSecond = decode(PT_GSM, second, stream);
    FrameDecoder secondOnly;
    EXPECT_NE(streamSecond, decode(PT_GSM, second, secondOnly));
    stream.reset();
    FrameDecoder another;
    EXPECT_EQ(decode(PT_GSM, second, stream), decode(PT_GSM, second, another));
    // Blocks without the frame signature are silence.
    EXPECT_EQ(decode(PT_GSM, Bytes(kGsmPayload, 0), stream), Samples(media::kFrameSamples, 0));
}
