// WAV files: the reader's checks, and which existing output files a port continues.
#include <gtest/gtest.h>

#include "tests/audio_fixture.h"

namespace {

using namespace audio_fixture;

// =============================================================================================
// WAV files

// A 16-bit PCM WAV image by hand: format fields as given, then `dataBytes` bytes of data that
// the header announces as `announced` bytes.
Bytes wavImage(uint16_t channels, uint32_t rate, uint32_t byteRate, uint16_t blockAlign,
               uint32_t announced, std::size_t dataBytes) {
    Bytes b(44 + dataBytes, 0x11);
    auto le = [&](std::size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b[at + std::size_t(i)] = uint8_t(v >> (8 * i));
    };
    std::memcpy(&b[0], "RIFF", 4);
    le(4, 36 + announced, 4);
    std::memcpy(&b[8], "WAVEfmt ", 8);
    le(16, 16, 4);
    le(20, 1, 2);
    le(22, channels, 2);
    le(24, rate, 4);
    le(28, byteRate, 4);
    le(32, blockAlign, 2);
    le(34, 16, 2);
    std::memcpy(&b[36], "data", 4);
    le(40, announced, 4);
    return b;
}

Bytes monoWav(uint32_t rate, uint32_t announced, std::size_t dataBytes) {
    return wavImage(1, rate, 2 * rate, 2, announced, dataBytes);
}

// The reader refuses formats no file can have and takes whole sample frames only.
TEST(Wav, ReaderRefusesImpossibleFormats) {
    struct Case {
        const char* name;
        Bytes image;
        const char* error;  // empty: read, with this many samples
        std::size_t samples;
    };
    const Case cases[] = {
        {"8000 Hz mono", monoWav(8000, 1600, 1600), "", 800},
        {"44100 Hz stereo", wavImage(2, 44100, 176400, 4, 16, 16), "", 8},
        {"odd data length", monoWav(8000, 1601, 1601), "", 800},
        {"stereo with half a frame left", wavImage(2, 8000, 32000, 4, 10, 10), "", 4},
        {"data shorter than announced", monoWav(8000, 64u << 20, 100), "", 50},
        {"no channels", wavImage(0, 8000, 0, 0, 16, 16), "impossible format", 0},
        {"rate 0", wavImage(1, 0, 0, 2, 16, 16), "impossible format", 0},
        {"block align of stereo in mono", wavImage(1, 8000, 16000, 4, 16, 16), "impossible format",
         0},
        {"byte rate that disagrees", wavImage(1, 8000, 8000, 2, 16, 16), "impossible format", 0},
        {"1000 channels", wavImage(1000, 8000, 16000000, 2000, 16, 16), "impossible format", 0},
        {"rate 4 GHz", wavImage(1, 4000000000u, 3705032704u, 2, 16, 16), "impossible format", 0},
        {"not RIFF", Bytes(100, 'x'), "is not a WAV file", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WavData wav = parseWav(c.image, "f.wav");
        if (*c.error) {
            EXPECT_NE(wav.error.find(c.error), std::string::npos) << wav.error;
            EXPECT_TRUE(wav.samples.empty());
        } else {
            EXPECT_EQ(wav.error, "");
            EXPECT_EQ(wav.samples.size(), c.samples);
        }
    }
}

// An output port's file that exists already is continued only when it is a 16-bit PCM mono WAV
// file at 8000 Hz as the back end writes it, from what its header and its length both hold; a
// header that claims more data than the file has never makes the file grow to it. Anything else
// is left as it is, said once on standard error, and the port does not open.
TEST_F(Audio, OutputFileIsContinuedOnlyWhenItIsTheBackEndsOwn) {
    auto text = [](const char* t) { return Bytes(t, t + std::strlen(t)); };
    struct Case {
        const char* name;
        Bytes existing;
        bool opens;
        std::size_t kept;  // samples of the existing file that stay in front
    };
    const Case cases[] = {
        {"empty file", {}, true, 0},
        {"own file", monoWav(8000, 200, 200), true, 100},
        {"header claims 64 MiB", monoWav(8000, 64u << 20, 200), true, 100},
        {"tail past the header", monoWav(8000, 100, 300), true, 50},
        {"odd data length", monoWav(8000, 201, 201), true, 100},
        {"text", text("call me back at eight\n"), false, 0},
        {"shorter than a header",
         [] {
             Bytes b = monoWav(8000, 0, 0);
             b.resize(40);
             return b;
         }(),
         false, 0},
        {"16000 Hz", monoWav(16000, 200, 200), false, 0},
        {"stereo", wavImage(2, 8000, 32000, 4, 200, 200), false, 0},
        {"data chunk elsewhere",
         [] {
             Bytes b = monoWav(8000, 200, 200);
             std::memcpy(&b[36], "LIST", 4);
             return b;
         }(),
         false, 0},
    };
    int slot = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = speakerPath(slot);
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(c.existing.data()), long(c.existing.size()));
        }
        std::string said = capturedStderrOf([&] { OpenOutPort(slot); });
        if (!c.opens) {
            EXPECT_EQ(audio_output_ports[std::size_t(slot)], nullptr);
            EXPECT_EQ(said, "Audio: " + path +
                                " is not a 16-bit PCM mono WAV file at 8000 Hz; speaker" +
                                std::to_string(slot) + " is not opened\n");
            EXPECT_EQ(capturedStderrOf([&] { OpenOutPort(slot); }), "") << "said twice";
            std::ifstream in(path, std::ios::binary);
            EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                      c.existing)
                << "the file was changed";
        } else {
            EXPECT_EQ(said, "");
            ASSERT_NE(audio_output_ports[std::size_t(slot)], nullptr);
            const Samples tone = constant(kFrameSamples, 1234);
            ALwritesamps(audio_output_ports[std::size_t(slot)], tone.data(), kFrameSamples);
            EXPECT_TRUE(played(slot, {tone}));
            CloseOutPort(slot);
            expectValidHeader(path);
            Samples s = fileSamples(path);
            EXPECT_LT(s.size(), std::size_t(8000 * 5)) << "the file grew to its header's claim";
            ASSERT_GE(s.size(), c.kept + kFrameSamples);
            EXPECT_EQ(countOf(slice(s, 0, c.kept), 0x1111), c.kept) << "the old samples";
        }
        ++slot;
    }
}

}  // namespace
