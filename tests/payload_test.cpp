// The media payload: which payload types carry a frame, the checks a received payload must pass,
// and encoding and decoding a frame of each codec with a stream's state.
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

Samples decode(int type, const Bytes& payload, StreamState& decoder) {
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
    StreamState decoder;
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

    StreamState decoder;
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
    StreamState stream, fresh;
    const Samples streamFirst = decode(PT_GSM, first, stream);
    EXPECT_EQ(streamFirst, decode(PT_GSM, first, fresh));
    const Samples streamSecond = decode(PT_GSM, second, stream);
    StreamState secondOnly;
    EXPECT_NE(streamSecond, decode(PT_GSM, second, secondOnly));
    stream.reset();
    StreamState another;
    EXPECT_EQ(decode(PT_GSM, second, stream), decode(PT_GSM, second, another));
    // Blocks without the frame signature are silence.
    EXPECT_EQ(decode(PT_GSM, Bytes(kGsmPayload, 0), stream), Samples(media::kFrameSamples, 0));
}

// Encoding goes on from the stream's state: GSM frames as one libgsm encoder makes them in turn,
// ADPCM frames that carry the state they start from (so that any decoder hears each frame as the
// sender's own decoder would), PCM as big-endian samples; a reset stream starts afresh.
TEST(Payload, EncodingGoesOnFromTheStream) {
    const Samples one = voiced(5), two = voiced(6);
    struct Case {
        const char* name;
        int type;
    };
    for (const Case& c : {Case{"ADPCM", PT_ADPCM}, Case{"GSM", PT_GSM}, Case{"PCM", PT_PCM}}) {
        SCOPED_TRACE(c.name);
        const Codec& codec = *codecOf(c.type);
        StreamState sender, receiver;
        auto encode = [&](const Samples& s) {
            Bytes p = Bytes(std::size_t(codec.payloadBytes));
            encodeFrame(codec, s, sender, p);
            EXPECT_EQ(payloadProblem(codec, p), nullptr);
            return p;
        };
        const Bytes first = encode(one), second = encode(two);
        const Samples heardFirst = decode(c.type, first, receiver);
        const Samples heardSecond = decode(c.type, second, receiver);
        if (c.type == PT_GSM) {
            GsmEncoder reference;
            EXPECT_EQ(first, reference.encode(one));
            EXPECT_EQ(second, reference.encode(two));
        } else if (c.type == PT_ADPCM) {
            // The second frame starts where the first ended, and a decoder that missed the first
            // hears the second all the same.
            StreamState late;
            EXPECT_EQ(decode(c.type, second, late), heardSecond);
            StreamState afterFirst;
            decode(c.type, first, afterFirst);
            EXPECT_EQ(int16_t(get16(second.data())), afterFirst.adpcm.prevValue);
            EXPECT_EQ(second[2], afterFirst.adpcm.stepIndex);
        } else {
            EXPECT_EQ(heardFirst, one);
            EXPECT_EQ(heardSecond, two);
            EXPECT_EQ(first[0], uint8_t(uint16_t(one[0]) >> 8));
        }
        sender.reset();
        EXPECT_EQ(encode(one), first);
    }
}
