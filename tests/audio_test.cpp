// The audio core: IMA ADPCM vectors and coder/decoder agreement, the payload formats, the receive
// path's port life cycle and what it drops (each sender's budget and stream position, full
// ports), the receive work's batches, the reception statistics, the file and null back ends with
// their real-time pacing, WAV files, and the sending thread's talks and quit. The whole binary
// runs on the file back end in a temporary folder, chosen before the first audio call of the
// process.
#include <gsm/gsm.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/AL_procs.h"
#include "audio/Plugin_procs.h"
#include "audio/UserData.h"
#include "audio/admission.h"
#include "audio/adpcm.h"
#include "audio/al.h"
#include "audio/playout.h"
#include "audio/receive.h"
#include "audio/wav.h"
#include "lib/common.h"
#include "lib/multicast.h"
#include "lib/rtp.h"
#include "lib/wire.h"
#include "tests/audio_ports.h"
#include "tests/signals.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Process set-up: the file back end in a temporary folder, and the GSM states.

std::string gDir;

class FileBackendEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        char name[] = "/tmp/rqaudio_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        gDir = name;
        // The back end is chosen once, at the first audio call; nothing has made one yet.
        setenv("ZEF_AUDIO", ("file:" + gDir).c_str(), 1);
        gsm_init();
    }
    void TearDown() override {
        close_audio_output_ports();
        gsm_close();
        std::error_code ignored;
        fs::remove_all(gDir, ignored);
    }
};

[[maybe_unused]] testing::Environment* const kFileBackend =
    testing::AddGlobalTestEnvironment(new FileBackendEnvironment);

std::string pathIn(const std::string& name) {
    return gDir + "/" + name;
}
std::string speakerPath(int i) {
    return pathIn("speaker" + std::to_string(i) + ".wav");
}

// The arrival clock of the statistics, moved by hand.
uint32_t fakeNow = 0;
uint32_t fakeClock() {
    return fakeNow;
}

// ---------------------------------------------------------------------------------------------
// Signals.

Samples whiteNoise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(-32768, 32767);
    Samples s(n);
    for (int16_t& v : s) v = int16_t(value(rng));
    return s;
}

Samples constant(std::size_t n, int16_t value) {
    return Samples(n, value);
}

// Signal-to-noise ratio of y as a copy of x, in dB.
double snrDb(const Samples& x, const Samples& y) {
    double signal = 0, error = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        signal += double(x[k]) * x[k];
        error += (double(x[k]) - y[k]) * (double(x[k]) - y[k]);
    }
    return 10 * std::log10(signal / std::max(error, 1.0));
}

Samples slice(const Samples& s, std::size_t from, std::size_t n) {
    return Samples(s.begin() + long(from), s.begin() + long(from + n));
}

// ---------------------------------------------------------------------------------------------
// Codecs outside the tool: a GSM state of the test's own, for reference.

class GsmState {
  public:
    GsmState() : handle_(gsm_create()) {}
    ~GsmState() { gsm_destroy(handle_); }
    GsmState(const GsmState&) = delete;
    GsmState& operator=(const GsmState&) = delete;

    Bytes encode(const Samples& frame) {
        Bytes payload(kGsmPayload);
        for (int k = 0; k < 5; ++k)
            gsm_encode(handle_, const_cast<gsm_signal*>(frame.data() + kGsmBlockSamples * k),
                       payload.data() + kGsmFrameBytes * k);
        return payload;
    }
    // Five blocks; a block the decoder rejects is silence.
    Samples decode(const Bytes& payload) {
        Samples frame(kFrameSamples, 0);
        for (int k = 0; k < 5; ++k) {
            gsm_signal* block = frame.data() + kGsmBlockSamples * k;
            if (gsm_decode(handle_, const_cast<gsm_byte*>(payload.data() + kGsmFrameBytes * k),
                           block) < 0)
                std::fill_n(block, kGsmBlockSamples, 0);
        }
        return frame;
    }

  private:
    gsm handle_;
};

Bytes adpcmCode(const Samples& samples, AdpcmState& state) {
    Bytes codes((samples.size() + 1) / 2);
    adpcm_coder(samples.data(), codes.data(), int(samples.size()), state);
    return codes;
}

Samples adpcmDecode(const Bytes& codes, int n, AdpcmState& state) {
    Samples samples(std::size_t(n), 0);
    adpcm_decoder(codes.data(), samples.data(), n, state);
    return samples;
}

Bytes pcmPayload(const Samples& frame) {
    Bytes payload(kPcmPayload);
    EncodePCM(frame.data(), payload.data());
    return payload;
}

// ---------------------------------------------------------------------------------------------
// Datagrams.

// The 12-byte header by hand: version bits from first, type, sequence, timestamp, source, all
// big-endian, then the payload; the buffer is exactly as long as the datagram.
Bytes datagram(uint32_t ssrc, int type, uint16_t seq, uint32_t timestamp, const Bytes& payload,
               uint8_t first = 0x80) {
    Bytes d(kRtpHeaderSize + payload.size());
    d[0] = first;
    d[1] = uint8_t(type);
    put16(&d[2], seq);
    put32(&d[4], timestamp);
    put32(&d[8], ssrc);
    std::copy(payload.begin(), payload.end(), d.begin() + kRtpHeaderSize);
    return d;
}

void deliver(const Bytes& d) {
    ProcessPluginMessage(d.data(), d.data() + kRtpHeaderSize, int(d.size() - kRtpHeaderSize));
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Delivers a datagram once its sender's open port has room for a frame, as frames that come in
// real time find it: the receive path drops a frame its port cannot take.
void deliverInTime(const Bytes& d) {
    const uint32_t ssrc = get32(&d[8]);
    // In time: when the port has played all but its least margin, as a steady sender's next
    // frame arrives (earlier, the backlog would be trimmed).
    if (ssrc < uint32_t(kOutputSlots) && audio_output_ports[ssrc])
        waitUntil(
            [&] {
                return ALgetfillable(audio_output_ports[ssrc]) >= kQueueSamples - Playout::kFloor;
            },
            std::chrono::seconds(5));
    deliver(d);
}

// One sender's stream: each datagram 100 ms after the previous one on the sender's clock and on
// the arrival clock.
struct Sender {
    uint32_t ssrc;
    uint16_t seq = 1000;
    uint32_t timestamp = 50000;

    Bytes next(int type, const Bytes& payload) {
        fakeNow += 100;
        Bytes d = datagram(ssrc, type, seq++, timestamp, payload);
        timestamp += 100;
        return d;
    }
    void send(int type, const Bytes& payload) { deliverInTime(next(type, payload)); }
};

RtpHeader header(uint32_t ssrc, uint16_t seq, uint32_t timestamp) {
    RtpHeader h;
    h.version = kRtpVersion;
    h.payloadType = PT_GSM;
    h.sequenceNumber = seq;
    h.timestamp = timestamp;
    h.ssrc = ssrc;
    return h;
}

// ---------------------------------------------------------------------------------------------
// Files of the back end.

Samples fileSamples(const std::string& path) {
    return readWav(path).samples;
}

std::size_t countOf(const Samples& s, int16_t value) {
    return std::size_t(std::count(s.begin(), s.end(), value));
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// True when s holds each part, in order, gaps of any length allowed between them.
bool holdsInOrder(const Samples& s, const std::vector<Samples>& parts) {
    auto at = s.begin();
    for (const Samples& part : parts) {
        at = std::search(at, s.end(), part.begin(), part.end());
        if (at == s.end()) return false;
        at += long(part.size());
    }
    return true;
}

// Waits until sender i's file holds the parts in order; on a time-out says what it holds.
testing::AssertionResult played(int i, const std::vector<Samples>& parts) {
    if (waitUntil([&] { return holdsInOrder(fileSamples(speakerPath(i)), parts); },
                  std::chrono::seconds(5)))
        return testing::AssertionSuccess();
    Samples s = fileSamples(speakerPath(i));
    return testing::AssertionFailure() << speakerPath(i) << " holds " << s.size()
                                       << " samples, not the expected frames in order";
}

std::vector<std::string> deviceLog() {
    std::vector<std::string> lines;
    std::ifstream in(pathIn("device.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> speakerFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(gDir)) {
        std::string name = e.path().filename().string();
        if (name.rfind("speaker", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A WAV header that matches the file: RIFF size is the file size less 8, data size less 44.
void expectValidHeader(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(b.size(), 44u) << path;
    auto le32 = [&](std::size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
               uint32_t(b[at + 3]) << 24;
    };
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(le32(4), b.size() - 8) << path;
    EXPECT_EQ(le32(40), b.size() - 44) << path;
    WavData wav = readWav(path);
    EXPECT_EQ(wav.error, "");
    EXPECT_EQ(wav.rate, 8000);
    EXPECT_EQ(wav.channels, 1);
}

std::string capturedStderrOf(const std::function<void()>& action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

bool sameEntries(const std::array<UserEntry, kStatSenders>& a,
                 const std::array<UserEntry, kStatSenders>& b) {
    return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

// A fresh tool state for every test: no ports, fresh codec states, empty statistics on the fake
// clock, an empty back end folder.
class Audio : public testing::Test {
  protected:
    void SetUp() override {
        close_audio_output_ports();
        init_audio_output_ports();
        gsm_close();
        gsm_init();
        initADPCMstates();
        data.fill(UserEntry{});
        admissions.fill(SenderAdmission{});
        fakeNow = 1'000'000;
        statClock = fakeClock;
        for (const auto& e : fs::directory_iterator(gDir)) fs::remove_all(e.path());
    }
    void TearDown() override {
        close_audio_output_ports();
        statClock = getTimeStamp;
    }
};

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
    GsmState receiver;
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

// =============================================================================================
// Receive path

TEST_F(Audio, FirstDatagramOpensTheSendersPortAndStopClosesIt) {
    Sender s{3};
    GsmState encoder;
    Bytes gsmFrame = encoder.encode(speechLike(kFrameSamples, 6));

    s.send(PT_GSM, gsmFrame);
    ASSERT_NE(audio_output_ports[3], nullptr);
    EXPECT_NE(conf[3], nullptr);
    EXPECT_TRUE(fs::exists(speakerPath(3)));
    EXPECT_EQ(data[3].marker, kStatMarker);
    EXPECT_EQ(data[3].received, 0);
    EXPECT_EQ(data[3].lost, 0);
    EXPECT_EQ(data[3].late, 0);
    EXPECT_EQ(data[3].refSequence, 1000);
    EXPECT_EQ(data[3].startTimestamp, 50000);
    EXPECT_EQ(speakerFiles(), std::vector<std::string>{"speaker3.wav"});
    for (int i = 0; i < kOutputSlots; ++i)
        if (i != 3) {
            EXPECT_EQ(audio_output_ports[std::size_t(i)], nullptr) << "slot " << i;
        }

    s.send(PT_GSM, gsmFrame);
    EXPECT_EQ(data[3].received, 1);

    s.send(PT_STOP, {});
    EXPECT_EQ(audio_output_ports[3], nullptr);
    EXPECT_EQ(conf[3], nullptr);
    EXPECT_EQ(data[3].received, 2) << "PT_STOP is counted while the port is open";

    s.send(PT_GSM, gsmFrame);
    ASSERT_NE(audio_output_ports[3], nullptr);
    EXPECT_EQ(data[3].received, 0) << "statistics initialised afresh";
    EXPECT_EQ(data[3].refSequence, 1003);
    EXPECT_EQ(data[3].startTimestamp, 50300);

    s.send(PT_STOP, {});
    EXPECT_EQ(audio_output_ports[3], nullptr);
    s.send(PT_STOP, {});  // a second STOP finds no port: only the statistics start again
    EXPECT_EQ(audio_output_ports[3], nullptr);
    EXPECT_EQ(data[3].received, 0);
    EXPECT_EQ(data[3].refSequence, 1005);
}

// Datagrams that never reach any table: a version other than 2, a source outside 0..19. Sender
// 3 has an open port and one counted datagram; neither an audio frame nor a STOP of these
// changes anything.
TEST_F(Audio, ForeignDatagramsChangeNothing) {
    struct Case {
        const char* name;
        uint8_t first;
        uint32_t ssrc;
    };
    const Case cases[] = {
        {"version 1", 0x40, 3},          {"version 0", 0x00, 3},
        {"version 3", 0xC0, 3},          {"source 20", 0x80, 20},
        {"source -1", 0x80, 0xFFFFFFFF}, {"source 259 (low byte 3)", 0x80, 259},
        {"source 99", 0x80, 99},
    };
    Sender s{3};
    Bytes pcm = pcmPayload(constant(kFrameSamples, 1000));
    s.send(PT_PCM, pcm);
    s.send(PT_PCM, pcm);
    ALport port3 = audio_output_ports[3];
    ASSERT_NE(port3, nullptr);
    const auto statistics = data;
    AdpcmState states[100];
    std::copy(std::begin(adpcmstates), std::end(adpcmstates), std::begin(states));

    Bytes adpcm(kAdpcmPayload, 0x37);
    adpcm[2] = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int type : {int(PT_ADPCM), int(PT_STOP)}) {
            fakeNow += 5000;  // would be late and drifting if it were counted
            deliver(datagram(c.ssrc, type, 990, 1, type == PT_STOP ? Bytes{} : adpcm, c.first));
            EXPECT_TRUE(sameEntries(data, statistics)) << "type " << type;
            EXPECT_EQ(audio_output_ports[3], port3) << "type " << type;
            for (int i = 0; i < kOutputSlots; ++i)
                if (i != 3) {
                    EXPECT_EQ(audio_output_ports[std::size_t(i)], nullptr) << "slot " << i;
                }
            for (int i = 0; i < 100; ++i)
                EXPECT_TRUE(adpcmstates[i].prevValue == states[i].prevValue &&
                            adpcmstates[i].stepIndex == states[i].stepIndex)
                    << "ADPCM state " << i;
            EXPECT_EQ(speakerFiles(), std::vector<std::string>{"speaker3.wav"});
        }
    }
}

// Datagrams whose statistics count but that play nothing: a payload shorter than its type
// needs (the datagram buffer ends with it, so reading past it shows in the sanitizer build), an
// ADPCM step index above 88, a type without a decoder. From a new sender: statistics start,
// no port opens. From a sender whose port is open: counted, and the file afterwards holds only
// the one valid frame played before.
TEST_F(Audio, UnplayableDatagramsOpenNoPortAndPlayNothing) {
    GsmState encoder;
    const Samples speech = speechLike(kFrameSamples, 8);
    const Bytes gsmFrame = encoder.encode(speech);
    AdpcmState coded;
    Bytes adpcmFrame = adpcmCode(speech, coded);
    adpcmFrame.insert(adpcmFrame.begin(), {0x10, 0x00, 30});
    const Bytes pcmFrame = pcmPayload(speech);
    auto cut = [](Bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    auto stepIndex = [&](uint8_t index) {
        Bytes b = adpcmFrame;
        b[2] = index;
        return b;
    };
    struct Case {
        const char* name;
        int type;
        Bytes payload;
    };
    const Case cases[] = {
        {"GSM of 164 bytes", PT_GSM, cut(gsmFrame, 164)},
        {"GSM without payload", PT_GSM, {}},
        {"ADPCM of 402 bytes", PT_ADPCM, cut(adpcmFrame, 402)},
        {"ADPCM of 2 bytes", PT_ADPCM, cut(adpcmFrame, 2)},
        {"PCM of 1599 bytes", PT_PCM, cut(pcmFrame, 1599)},
        {"ADPCM step index 89", PT_ADPCM, stepIndex(89)},
        {"ADPCM step index 255", PT_ADPCM, stepIndex(255)},
        {"type 20", 20, pcmFrame},
        {"type 12", 12, pcmFrame},
        {"type 16", 16, pcmFrame},
    };
    uint32_t source = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender fresh{source};
        fresh.send(c.type, c.payload);
        EXPECT_EQ(data[source].marker, kStatMarker);
        EXPECT_EQ(data[source].received, 0);
        EXPECT_EQ(audio_output_ports[source], nullptr);
        EXPECT_FALSE(fs::exists(speakerPath(int(source))));
        ++source;

        Sender open{source};
        open.send(PT_PCM, pcmPayload(constant(kFrameSamples, 1000)));
        ASSERT_NE(audio_output_ports[source], nullptr);
        open.send(c.type, c.payload);
        EXPECT_EQ(data[source].received, 1);
        // The valid frame and whatever would be queued behind it have played after 300 ms; the
        // file is read once the port is closed.
        const std::string path = speakerPath(int(source));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        CloseOutPort(int(source));
        Samples s = fileSamples(path);
        EXPECT_EQ(countOf(s, 1000), 800u);
        EXPECT_EQ(s.size() - countOf(s, 0), 800u) << "something else was played";
        ++source;
    }
}

// Each payload type plays its frame into the sender's file exactly as decoded: PCM as sent,
// ADPCM from the state in the payload, GSM as a decoder of the sender's own hears it.
TEST_F(Audio, PayloadsPlayTheirDecodedFrames) {
    const Samples speech = speechLike(2 * kFrameSamples, 9);
    const Samples first = slice(speech, 0, kFrameSamples);
    const Samples second = slice(speech, kFrameSamples, kFrameSamples);

    GsmState gsmSender, gsmReceiver;
    Bytes gsm1 = gsmSender.encode(first), gsm2 = gsmSender.encode(second);
    Samples gsmHeard1 = gsmReceiver.decode(gsm1), gsmHeard2 = gsmReceiver.decode(gsm2);

    AdpcmState sendState{-1234, 50};  // an ongoing stream, not the start state
    Bytes adpcm1(kAdpcmPayload), adpcm2(kAdpcmPayload);
    EncodeADPCM(first.data(), adpcm1.data(), sendState);
    EncodeADPCM(second.data(), adpcm2.data(), sendState);
    AdpcmState receiveState{-1234, 50};
    Samples adpcmHeard1 = adpcmDecode(Bytes(adpcm1.begin() + 3, adpcm1.end()), 800, receiveState);
    Samples adpcmHeard2 = adpcmDecode(Bytes(adpcm2.begin() + 3, adpcm2.end()), 800, receiveState);

    struct Case {
        const char* name;
        int type;
        Bytes payload1, payload2;
        Samples heard1, heard2;
    };
    const Case cases[] = {
        {"PCM", PT_PCM, pcmPayload(first), pcmPayload(second), first, second},
        {"ADPCM", PT_ADPCM, adpcm1, adpcm2, adpcmHeard1, adpcmHeard2},
        {"GSM", PT_GSM, gsm1, gsm2, gsmHeard1, gsmHeard2},
    };
    uint32_t source = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender s{source};
        s.send(c.type, c.payload1);
        s.send(c.type, c.payload2);
        EXPECT_TRUE(played(int(source), {c.heard1, c.heard2}));
        ++source;
    }
}

// Every ADPCM datagram carries its own starting state: two frames decoded in reverse order
// sound the same as in order.
TEST_F(Audio, AdpcmFramesDecodeOnTheirOwn) {
    const Samples speech = speechLike(2 * kFrameSamples, 10);
    Bytes a(kAdpcmPayload), b(kAdpcmPayload);
    EncodeADPCM(speech.data(), a.data(), adpcmsendstate);
    EncodeADPCM(speech.data() + kFrameSamples, b.data(), adpcmsendstate);
    Bytes codes(a.begin() + 3, a.end());
    codes.insert(codes.end(), b.begin() + 3, b.end());
    AdpcmState inOrder;
    Samples heard = adpcmDecode(codes, 2 * kFrameSamples, inOrder);

    Sender s{4};
    s.send(PT_ADPCM, b);
    s.send(PT_ADPCM, a);
    EXPECT_TRUE(played(4, {slice(heard, kFrameSamples, kFrameSamples), slice(heard, 0, 800)}));
}

// Two senders talking at once: each one's GSM frames are heard as a decoder that saw only that
// sender's frames hears them.
TEST_F(Audio, EachSenderHasItsOwnGsmDecoder) {
    const Samples voice1 = speechLike(3 * kFrameSamples, 11);
    const Samples voice2 = speechLike(3 * kFrameSamples, 12);
    GsmState encoder1, encoder2, decoder1, decoder2;
    Sender s1{1}, s2{2};
    std::vector<Samples> heard1, heard2;
    for (int f = 0; f < 3; ++f) {
        Bytes p1 = encoder1.encode(slice(voice1, std::size_t(f) * kFrameSamples, kFrameSamples));
        Bytes p2 = encoder2.encode(slice(voice2, std::size_t(f) * kFrameSamples, kFrameSamples));
        heard1.push_back(decoder1.decode(p1));
        heard2.push_back(decoder2.decode(p2));
        s1.send(PT_GSM, p1);
        s2.send(PT_GSM, p2);
    }
    EXPECT_TRUE(played(1, heard1));
    EXPECT_TRUE(played(2, heard2));
}

// A GSM block without its signature is rejected by the decoder and plays as silence; the other
// blocks play, the port opens as usual.
TEST_F(Audio, RejectedGsmBlockPlaysSilence) {
    GsmState encoder, decoder;
    Bytes payload = encoder.encode(speechLike(kFrameSamples, 13));
    payload[2 * kGsmFrameBytes] &= 0x0F;
    Samples heard = decoder.decode(payload);
    ASSERT_EQ(slice(heard, 320, 160), Samples(160, 0));
    ASSERT_NE(slice(heard, 0, 320), Samples(320, 0));

    Sender s{8};
    s.send(PT_GSM, payload);
    ASSERT_NE(audio_output_ports[8], nullptr);
    EXPECT_TRUE(played(8, {heard}));
}

// A port that cannot be opened (its file is a folder here) is never written; nothing is
// printed, and each datagram tries again until one succeeds.
TEST_F(Audio, PortThatFailsToOpenIsRetriedWithTheNextDatagram) {
    fs::create_directory(speakerPath(7));
    Sender s{7};
    Bytes pcm = pcmPayload(constant(kFrameSamples, 1500));
    std::string said = capturedStderrOf([&] {
        s.send(PT_PCM, pcm);
        s.send(PT_PCM, pcm);
    });
    EXPECT_EQ(said, "");
    EXPECT_EQ(audio_output_ports[7], nullptr);
    EXPECT_EQ(conf[7], nullptr);
    EXPECT_EQ(data[7].marker, kStatMarker);
    EXPECT_EQ(data[7].refSequence, 1001) << "the second datagram initialises again";

    fs::remove(speakerPath(7));
    s.send(PT_PCM, pcm);
    EXPECT_NE(audio_output_ports[7], nullptr);
    EXPECT_TRUE(played(7, {constant(kFrameSamples, 1500)}));
}

// A drift reset empties the sender's queue before the datagram's own frame is written: frames
// queued when a lagging datagram arrives never play in full, the last one does. Without the lag
// every frame plays whole; so does every frame when the lagging datagrams do not continue the
// sender's stream (their sequence numbers jump far ahead): they play, but reset nothing.
TEST_F(Audio, DriftResetDropsTheQueuedFrames) {
    struct Case {
        const char* name;
        uint32_t lag;
        uint16_t jump;
        bool cut;
    };
    const Case cases[] = {{"on time", 0, 0, false},
                          {"1.2 s behind", 1200, 0, true},
                          {"1.2 s behind, out of the stream", 1200, 1000, false}};
    uint32_t source = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender s{source};
        for (int k = 0; k < 6; ++k) {
            if (k == 2) s.seq = uint16_t(s.seq + c.jump);
            Bytes d = s.next(PT_PCM, pcmPayload(constant(kFrameSamples, int16_t(1000 * (k + 1)))));
            if (k == 2) fakeNow += c.lag;  // from here on every arrival lags
            if (c.cut) {
                // As soon as the port can take the frame: a frame is still queued when the next,
                // lagging one arrives.
                ALport port = audio_output_ports[source];
                if (port)
                    waitUntil([&] { return ALgetfillable(port) >= kFrameSamples; },
                              std::chrono::seconds(5));
                deliver(d);
            } else {
                deliverInTime(d);
            }
        }
        const std::string path = speakerPath(int(source));
        EXPECT_TRUE(waitUntil([&] { return countOf(fileSamples(path), 6000) == 800; },
                              std::chrono::seconds(5)));
        CloseOutPort(int(source));
        Samples heard = fileSamples(path);
        EXPECT_EQ(countOf(heard, 6000), 800u);
        for (int k = 1; k < 5; ++k) {
            std::size_t n = countOf(heard, int16_t(1000 * (k + 1)));
            if (c.cut)
                EXPECT_LT(n, 800u) << "frame " << k << " played in full";
            else
                EXPECT_EQ(n, 800u) << "frame " << k;
        }
        ++source;
    }
}

// =============================================================================================
// Admission: each sender's budget and stream position

// One datagram offered to the admission of one sender: milliseconds after the previous offer,
// payload type, sequence number, whether the sender's port is open, and the verdict.
struct Offer {
    int32_t after;
    int type;
    uint16_t seq;
    bool open;
    bool accepted;
    bool continues;
};

// n offers at the same moment with consecutive sequence numbers.
std::vector<Offer> burst(int n, int type, uint16_t firstSeq, bool accepted) {
    std::vector<Offer> offers;
    for (int k = 0; k < n; ++k)
        offers.push_back({0, type, uint16_t(firstSeq + k), true, accepted, true});
    return offers;
}

std::vector<Offer> concat(std::initializer_list<std::vector<Offer>> parts) {
    std::vector<Offer> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(Admission, BudgetAndStreamPosition) {
    const int G = PT_GSM, S = PT_STOP;
    // The usual start: a first frame opens the port, the next continues the stream.
    const std::vector<Offer> start = {{0, G, 100, false, true, false},
                                      {100, G, 101, true, true, true}};
    struct Scenario {
        const char* name;
        std::vector<Offer> offers;
        uint32_t overBudget, outOfStream;
    };
    const Scenario scenarios[] = {
        {"STOP right after the last frame", concat({start, {{100, S, 102, true, true, true}}}), 0,
         0},
        {"STOP after 31 frames lost", concat({start, {{100, S, 133, true, true, true}}}), 0, 0},
        {"STOP 33 ahead", concat({start, {{100, S, 134, true, false, false}}}), 0, 1},
        {"STOP repeating the last number or behind it",
         concat({start, {{100, S, 101, true, false, false}, {0, S, 60000, true, false, false}}}), 0,
         2},
        {"STOP across the wrap",
         {{0, G, 65530, false, true, false},
          {100, G, 65535, true, true, true},
          {100, S, 3, true, true, true}},
         0,
         0},
        {"STOP of a sender never heard", {{0, S, 7, false, true, false}}, 0, 0},
        {"STOP outside the stream with the port closed",
         concat({start, {{100, S, 102, true, true, true}, {100, S, 5000, false, false, false}}}), 0,
         1},
        {"frame outside the stream plays but does not move it",
         concat({start, {{100, G, 9000, true, true, false}, {100, S, 102, true, true, true}}}), 0,
         0},
        {"a closed port starts the stream afresh",
         concat({start,
                 {{100, S, 102, true, true, true},
                  {100, G, 7, false, true, false},
                  {100, S, 8, true, true, true}}}),
         0, 0},
        {"a stale stream is taken up by the next frame",
         concat({start, {{2001, G, 9000, true, true, false}, {100, S, 9001, true, true, true}}}), 0,
         0},
        {"a stream continued 2 s ago is not stale",
         concat({start, {{2000, G, 9000, true, true, false}, {100, S, 9001, true, false, false}}}),
         0, 1},
        {"a stale stream is not taken up by a STOP",
         concat({start, {{5000, S, 9000, true, false, false}, {100, S, 102, true, true, true}}}), 0,
         1},
        {"20 at once, then over the budget",
         concat({{{0, G, 1, false, true, false}},
                 burst(19, G, 2, true),
                 burst(5, G, 21, false),
                 {{50, G, 26, true, true, true}, {0, G, 27, true, false, false}}}),
         6, 0},
        {"STOPs cost none of the frames' budget; beyond their own they are not looked at",
         concat({{{0, G, 1, false, true, false}},
                 burst(50, S, 40000, false),
                 burst(19, G, 2, true),
                 burst(1, G, 21, false)}),
         47, 4},
        {"a STOP that lands in the stream needs a refilled STOP budget",
         concat({start,
                 std::vector<Offer>(6, {0, S, 134, true, false, false}),
                 {{0, S, 102, true, false, false}, {500, S, 102, true, true, true}}}),
         3, 4},
        {"a STOP does not start a stream",
         concat({{{0, S, 40000, false, true, false}},
                 {{100, G, 5, false, true, false}, {100, S, 6, true, true, true}}}),
         0, 0},
        {"a clock that goes back refills nothing, then refills from there on",
         concat({{{0, G, 1, false, true, false}},
                 burst(19, G, 2, true),
                 {{-1000, G, 21, true, false, false}, {50, G, 22, true, true, true}}}),
         1, 0},
        {"a second of silence refills the budget",
         concat({{{0, G, 1, false, true, false}},
                 burst(19, G, 2, true),
                 {{1000, G, 21, true, true, true}},
                 burst(19, G, 22, true),
                 burst(1, G, 41, false)}),
         1, 0},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        SenderAdmission sender;
        uint32_t now = 0xFFFFF000;  // the arrival clock wraps on the way
        int k = 0;
        for (const Offer& o : sc.offers) {
            now += uint32_t(o.after);
            RtpHeader h = header(3, o.seq, 0);
            h.payloadType = uint8_t(o.type);
            Admission a = admitDatagram(sender, h, o.open, now);
            EXPECT_EQ(a.accepted, o.accepted) << "offer " << k << " (sequence " << o.seq << ")";
            if (a.accepted) {
                EXPECT_EQ(a.continuesStream, o.continues) << "offer " << k;
            }
            ++k;
        }
        EXPECT_EQ(sender.overBudget, sc.overBudget);
        EXPECT_EQ(sender.outOfStream, sc.outOfStream);
    }
}

// STOPs in a member's name with sequence numbers outside its stream close nothing: the member's
// frames go on playing into the same port, its statistics keep counting, the STOPs are counted
// as dropped. The member's own STOP, after three of its frames were lost, still closes the port.
TEST_F(Audio, SpoofedStopsLeaveTheSendersOutputPlaying) {
    Sender s{5};
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> outside(kStreamWindow + 1, 65535);
    std::vector<Samples> frames;
    s.send(PT_PCM, pcmPayload(constant(kFrameSamples, 500)));
    ALport port = audio_output_ports[5];
    ASSERT_NE(port, nullptr);
    int spoofed = 0;
    for (int k = 0; k < 6; ++k) {
        for (int n = 0; n < 5; ++n, ++spoofed) {
            // The spoofer's STOP, between the member's frames.
            deliver(datagram(5, PT_STOP, uint16_t(s.seq - 1 + outside(rng)), s.timestamp, {}));
        }
        frames.push_back(constant(kFrameSamples, int16_t(1000 + k)));
        s.send(PT_PCM, pcmPayload(frames.back()));
        ASSERT_EQ(audio_output_ports[5], port) << "after frame " << k;
    }
    EXPECT_EQ(data[5].received, 6) << "the spoofed STOPs reached the statistics";
    // The first ones are looked at and found outside the stream; the STOPs' own budget keeps
    // the rest from being looked at at all.
    EXPECT_GE(admissions[5].outOfStream, uint32_t(kStopBudgetBurst));
    EXPECT_GT(admissions[5].overBudget, 0u);
    EXPECT_EQ(admissions[5].outOfStream + admissions[5].overBudget, uint32_t(spoofed));
    EXPECT_TRUE(played(5, frames));

    // Once the STOPs' budget has refilled, the member's own STOP after three lost frames closes
    // the port.
    fakeNow += 2000;
    s.seq = uint16_t(s.seq + 3);
    s.send(PT_STOP, {});
    EXPECT_EQ(audio_output_ports[5], nullptr);
}

// A flood of datagrams in one member's name: only the member's budget of them is decoded (and
// counted in its statistics); the other member's frames all play, and nothing waits for the
// flooded member's full port.
TEST_F(Audio, FloodInOneNameCostsOnlyItsBudget) {
    GsmState encoder;
    const Bytes noise = encoder.encode(speechLike(kFrameSamples, 21));
    Sender talker{1}, flood{2};
    std::vector<Samples> frames;
    constexpr int kRounds = 10, kFloodPerRound = 200;
    for (int r = 0; r < kRounds; ++r) {
        frames.push_back(constant(kFrameSamples, int16_t(2000 + r)));
        talker.send(PT_PCM, pcmPayload(frames.back()));
        for (int n = 0; n < kFloodPerRound; ++n) {
            // The flood's own clock lags more and more: a drift reset would be due every time.
            deliver(datagram(2, PT_GSM, flood.seq++, 1, noise));
        }
    }
    EXPECT_TRUE(played(1, frames));
    EXPECT_EQ(admissions[1].overBudget, 0u);
    EXPECT_EQ(admissions[1].outputFull, 0u);
    // The budget: 20 at once, then 2 for every 100 ms of the arrival clock.
    const uint32_t budget = uint32_t(kBudgetBurst + (kRounds - 1) * kBudgetPerSecond / 10);
    EXPECT_EQ(admissions[2].overBudget, uint32_t(kRounds * kFloodPerRound) - budget);
    EXPECT_EQ(uint32_t(data[2].received), budget - 1) << "the first datagram only opens the row";
    EXPECT_GT(admissions[2].outputFull, 0u);
}

// Frames that come faster than their port plays: the first with its margin of silence fills
// most of the 1600 samples of the queue, the next two wait in the receive path and play, in
// order, once there is room; the three after those are dropped and counted at once.
TEST_F(Audio, FramesAPortCannotTakeWaitThenDrop) {
    Sender s{6};
    for (int k = 0; k < 6; ++k) deliver(s.next(PT_PCM, pcmPayload(constant(800, int16_t(k + 1)))));
    EXPECT_EQ(admissions[6].outputFull, 3u);
    EXPECT_TRUE(waitUntil([] { return !PlayWaitingFrames(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(played(6, {constant(800, 1), constant(800, 2), constant(800, 3)}));
    CloseOutPort(6);
    Samples heard = fileSamples(speakerPath(6));
    for (int16_t dropped : {4, 5, 6}) EXPECT_EQ(countOf(heard, dropped), 0u) << dropped;
}

// One run of the receive work takes a batch of control messages and datagrams, so that neither
// a busy control channel nor a flood keeps the other waiting: with 40 member announcements from
// the engine and 40 datagrams of member 1 (from its address) waiting, a run handles 32 of each,
// the next run the rest, and a run with nothing ready says so.
TEST_F(Audio, ReceiveWorkTakesABatchOfEach) {
    int engine[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, engine), 0);
    ZefApp app;
    app.engineSocket = engine[0];
    app.dataSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(app.dataSocket, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    socklen_t length = sizeof to;
    getsockname(app.dataSocket, reinterpret_cast<sockaddr*>(&to), &length);

    constexpr int kEach = 40;
    for (int k = 0; k < kEach; ++k) {
        MemberRecord m;
        m.handle = uint8_t(k == 0 ? 1 : 2 + k % 18);
        m.hostAddress = htonl(INADDR_LOOPBACK);
        ControlHeader h;
        h.tag = TAG_ADD_MEMBER;
        auto record = packMember(m);
        sendControlMessage(engine[1], h, record.data(), int(record.size()));
    }
    int member = socket(AF_INET, SOCK_DGRAM, 0);
    for (int k = 0; k < kEach; ++k) {
        // A type without a decoder: it only meets the sender's budget and statistics.
        Bytes d = datagram(1, 20, uint16_t(k), 0, {});
        sendto(member, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The budget counts what was taken in: 20 at once pass, the rest are over it.
    EXPECT_TRUE(receiveBatch(&app, 100));
    EXPECT_EQ(app.numMembers, kReceiveBatch);
    EXPECT_EQ(admissions[1].overBudget, uint32_t(kReceiveBatch - kBudgetBurst));
    EXPECT_TRUE(receiveBatch(&app, 100));
    EXPECT_EQ(app.numMembers, kEach);
    EXPECT_EQ(admissions[1].overBudget, uint32_t(kEach - kBudgetBurst));
    EXPECT_FALSE(receiveBatch(&app, 100));
    close(member);
    close(app.dataSocket);
    close(engine[0]);
    close(engine[1]);
}

TEST_F(Audio, DroppedTextHasOneRowPerSenderSeen) {
    admissions[2].known = true;
    admissions[2].overBudget = 1980;
    admissions[2].outputFull = 3;
    admissions[7].outOfStream = 12;  // only STOPs from outside the stream came
    EXPECT_EQ(droppedText(),
              "User\tover budget\tout of stream\toutput full\n"
              "2\t1980\t0\t3\n"
              "7\t0\t12\t0\n");
}

// =============================================================================================
// Reception statistics

TEST_F(Audio, FirstDatagramAfterInitIsOnlyTheReference) {
    init(header(9, 1000, 7000));
    EXPECT_EQ(data[9].marker, kStatMarker);
    EXPECT_EQ(data[9].startTime, int32_t(fakeNow));
    EXPECT_EQ(data[9].lastArrival, int32_t(fakeNow));
    fakeNow += 5000;  // late, lower sequence number, far behind its timestamp: none of it counts
    EXPECT_EQ(frame(header(9, 990, 7000)), 1);
    EXPECT_EQ(data[9].received, 1);
    EXPECT_EQ(data[9].lost, 0);
    EXPECT_EQ(data[9].late, 0);
    EXPECT_EQ(data[9].refSequence, 990);
    EXPECT_EQ(data[9].lastArrival, int32_t(fakeNow));
    EXPECT_EQ(audio_output_ports[9], nullptr) << "drift was evaluated";
}

// A sequence number 1 to 99 below the reference counts as lost, each time it arrives; the
// reference is the first datagram counted and does not move.
TEST_F(Audio, LostCountsNumbersJustBelowTheReference) {
    struct Case {
        uint16_t reference;
        std::vector<uint16_t> arrivals;
        int lost;
    };
    const Case cases[] = {
        {1000, {999}, 1}, {1000, {950}, 1},        {1000, {901}, 1},
        {1000, {900}, 0}, {1000, {1001}, 0},       {1000, {1000}, 0},
        {1000, {0}, 0},   {1000, {1010, 1005}, 0}, {1000, {1010, 999, 999}, 2},
        {50, {65500}, 0}, {0, {65535}, 0},         {65535, {65436, 65435}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("reference " + std::to_string(c.reference) + " then " +
                     testing::PrintToString(c.arrivals));
        uint32_t ts = 7000;
        init(header(9, 1, ts));
        fakeNow += 100, ts += 100;
        frame(header(9, c.reference, ts));
        int zeros = 0;
        for (uint16_t seq : c.arrivals) {
            fakeNow += 100, ts += 100;
            zeros += frame(header(9, seq, ts)) == 0;
        }
        EXPECT_EQ(data[9].lost, c.lost);
        EXPECT_EQ(zeros, c.lost) << "frame returns 0 exactly for a lost datagram";
        EXPECT_EQ(data[9].received, int(c.arrivals.size()) + 1);
        EXPECT_EQ(data[9].refSequence, c.reference);
    }
}

// An arrival more than 130 ms after the previous evaluated one is late; the clock may wrap.
TEST_F(Audio, LateCountsGapsAbove130ms) {
    struct Case {
        uint32_t start;
        std::vector<uint32_t> gaps;
        int late;
    };
    const Case cases[] = {
        {1'000'000, {130}, 0},  {1'000'000, {131}, 1},           {1'000'000, {0}, 0},
        {1'000'000, {5000}, 1}, {1'000'000, {120, 120, 120}, 0}, {1'000'000, {131, 10, 131}, 2},
        {0xFFFFFFC0, {130}, 0}, {0xFFFFFFC0, {131}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " gaps " +
                     testing::PrintToString(c.gaps));
        fakeNow = c.start;
        uint32_t ts = 7000;
        init(header(9, 100, ts));
        fakeNow += 100, ts += 100;
        frame(header(9, 101, ts));
        for (uint32_t gap : c.gaps) {
            fakeNow += gap, ts += gap;  // the sender's clock keeps pace: no drift
            frame(header(9, 102, ts));
        }
        EXPECT_EQ(data[9].late, c.late);
        EXPECT_EQ(data[9].lastArrival, int32_t(fakeNow));
        EXPECT_EQ(audio_output_ports[9], nullptr);
    }
}

// Arrivals lagging the sender's clock by more than a second since init reset the sender's port,
// every one of them. Both sides are differences modulo 2^32 compared unsigned: clocks may wrap,
// and an arrival clock that reads earlier than at init (here 500 ms ahead of the sender's
// timestamps, so before the start) wraps to a huge elapsed time and resets as well. The reset
// shows here as the port being (re)opened after the test closed it: frame is called without an
// open port so that each reset is seen on its own.
TEST_F(Audio, DriftOverOneSecondResetsThePortEveryTime) {
    struct Case {
        uint32_t start, startTimestamp;
        int32_t lag;
        bool reset;
    };
    const Case cases[] = {
        {1'000'000, 7000, 0, false},          {1'000'000, 7000, 1000, false},
        {1'000'000, 7000, 1001, true},        {1'000'000, 7000, 1200, true},
        {1'000'000, 7000, -50, false},        {1'000'000, 7000, -500, true},
        {0xFFFFFF00, 0xFFFFFFA0, 1200, true}, {0xFFFFFF00, 0xFFFFFFA0, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("lag " + std::to_string(c.lag) + " from " + std::to_string(c.start));
        fakeNow = c.start;
        init(header(9, 100, c.startTimestamp));
        fakeNow = c.start + 100;
        frame(header(9, 101, c.startTimestamp + 100));
        for (uint32_t k = 2; k < 5; ++k) {
            fakeNow = c.start + 100 * k + uint32_t(c.lag);
            frame(header(9, uint16_t(100 + k), c.startTimestamp + 100 * k));
            EXPECT_EQ(audio_output_ports[9] != nullptr, c.reset) << "datagram " << k;
            if (audio_output_ports[9]) CloseOutPort(9);
        }
        EXPECT_EQ(data[9].startTime, int32_t(c.start)) << "a reset keeps the start values";
        EXPECT_EQ(data[9].startTimestamp, int32_t(c.startTimestamp));
    }
}

TEST(Statistics, PercentagesTruncate) {
    struct Case {
        int32_t received, lost, late;
        int lostPercent, latePercent;
    };
    const Case cases[] = {
        {200, 3, 7, 1, 3},   {0, 0, 0, 0, 0},   {3, 1, 2, 33, 66},
        {1, 1, 1, 100, 100}, {7, 0, 7, 0, 100}, {1000000, 999999, 1, 99, 0},
    };
    auto saved = data;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.received << " received " << c.lost << " lost " << c.late << " late");
        data[5].received = c.received;
        data[5].lost = c.lost;
        data[5].late = c.late;
        EXPECT_EQ(getPercentLost(5), c.lostPercent);
        EXPECT_EQ(getPercentLate(5), c.latePercent);
    }
    data = saved;
}

TEST_F(Audio, ResetClearsOnlyTheCounts) {
    fakeNow = 2'000'000;
    init(header(6, 1000, 7000));
    init(header(2, 500, 9000));
    fakeNow += 100;
    frame(header(6, 1000, 7100));
    fakeNow += 300;
    frame(header(6, 999, 7400));
    frame(header(2, 500, 9000));
    ASSERT_EQ(data[6].received, 2);
    ASSERT_EQ(data[6].lost, 1);
    ASSERT_EQ(data[6].late, 1);
    const UserEntry before = data[6];
    const UserEntry other = data[2];

    reset(6);
    EXPECT_EQ(data[6].received, 0);
    EXPECT_EQ(data[6].lost, 0);
    EXPECT_EQ(data[6].late, 0);
    EXPECT_EQ(data[6].marker, kStatMarker);
    EXPECT_EQ(data[6].startTime, before.startTime);
    EXPECT_EQ(data[6].startTimestamp, before.startTimestamp);
    EXPECT_EQ(data[6].lastArrival, before.lastArrival);
    EXPECT_EQ(data[6].refSequence, before.refSequence);
    EXPECT_EQ(std::memcmp(&data[2], &other, sizeof other), 0) << "another entry changed";

    fakeNow += 100;  // the next datagram is the new reference
    frame(header(6, 2000, 7500));
    EXPECT_EQ(data[6].received, 1);
    EXPECT_EQ(data[6].refSequence, 2000);
    fakeNow += 100;
    frame(header(6, 1999, 7600));
    EXPECT_EQ(data[6].lost, 1);
}

std::string statisticsText(const std::string& rows) {
    return std::string(27, ' ') + "STATISTICS\n" + std::string(51, '_') +
           "\nUser\treceived\tlost\tlost %\tlate\tlate %\n" + std::string(50, '_') + "\n" + rows +
           std::string(50, '_');
}

TEST_F(Audio, StatisticsTextWithoutEntriesIsHeaderAndFooter) {
    data[3].received = 12;  // counts without the marker are never shown
    EXPECT_EQ(statGetInfo(), statisticsText(""));
}

TEST_F(Audio, StatisticsTextHasOneRowPerInitialisedEntry) {
    init(header(19, 1, 1));
    init(header(1, 1, 1));
    init(header(4, 1, 1));
    data[1].received = 200, data[1].lost = 3, data[1].late = 7;
    data[19].received = 3, data[19].lost = 1, data[19].late = 2;
    data[7].received = 5;
    data[7].marker = 36;
    EXPECT_EQ(statGetInfo(), statisticsText("1\t200\t3\t1\t7\t3\n"
                                            "4\t0\t0\t0\t0\t0\n"
                                            "19\t3\t1\t33\t2\t66\n"));
}

// =============================================================================================
// Device layer on the file back end

TEST_F(Audio, DeviceParametersAreLoggedOneLinePerCall) {
    struct Case {
        std::function<void()> call;
        const char* line;
    };
    const Case cases[] = {
        {InitAudio, "inrate 8000"},  // InitAudio makes two calls: both lines follow
        {[] {}, "outrate 8000"},
        {[] { VolumeChange(0); }, "outgain 0 0"},
        {[] { VolumeChange(1); }, "outgain 2 2"},
        {[] { VolumeChange(10); }, "outgain 25 25"},
        {[] { VolumeChange(50); }, "outgain 127 127"},
        {[] { VolumeChange(99); }, "outgain 252 252"},
        {[] { VolumeChange(100); }, "outgain 254 254"},
        {[] { SetMicGain(0); }, "inatten 0 0"},
        {[] { SetMicGain(127); }, "inatten 127 127"},
        {[] { SetMicGain(255); }, "inatten 255 255"},
        {[] { SetInRate(8000); }, "inrate 8000"},
        {[] { SetOutRate(8000); }, "outrate 8000"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        c.call();
        expected.push_back(c.line);
    }
    EXPECT_EQ(deviceLog(), expected);

    const std::pair<int, int> gains[] = {{0, 0}, {1, 2}, {50, 127}, {99, 252}, {100, 254}};
    for (auto [volume, gain] : gains) EXPECT_EQ(speakerGainFor(volume), gain) << volume;
}

TEST_F(Audio, OutputPortIsNamedAfterItsSlot) {
    for (int i : {0, 12, 99}) {
        SCOPED_TRACE("slot " + std::to_string(i));
        ALport port = nullptr;
        std::string said = capturedStderrOf([&] { port = OpenOutPort(i); });
        EXPECT_EQ(said, "");
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(audio_output_ports[std::size_t(i)], port);
        ASSERT_NE(conf[std::size_t(i)], nullptr);
        EXPECT_EQ(conf[std::size_t(i)]->channels, 1);
        EXPECT_EQ(conf[std::size_t(i)]->queueSize, kQueueSamples);
        EXPECT_EQ(conf[std::size_t(i)]->width, 2);
        EXPECT_TRUE(fs::exists(speakerPath(i)));
        CloseOutPort(i);
        EXPECT_EQ(audio_output_ports[std::size_t(i)], nullptr);
        EXPECT_EQ(conf[std::size_t(i)], nullptr);
    }
    EXPECT_EQ(speakerFiles(),
              (std::vector<std::string>{"speaker0.wav", "speaker12.wav", "speaker99.wav"}));
}

TEST_F(Audio, MicrophoneOpensQuietlyAndPlaysItsFile) {
    Samples ramp(1200);
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = int16_t(k + 1);
    ASSERT_TRUE(writeWav(pathIn("microphone.wav"), 8000, 1, ramp));
    std::string said = capturedStderrOf(InitMic);
    EXPECT_EQ(said, "");
    ASSERT_NE(micro, nullptr);
    EXPECT_EQ(deviceLog(), std::vector<std::string>{"inrate 8000"});
    EXPECT_TRUE(ReopenMic());
    Samples frame(kFrameSamples);
    ASSERT_TRUE(GetFrameFromMic(frame.data(), kFrameSamples));
    EXPECT_EQ(frame, slice(ramp, 0, 800));
    ALcloseport(micro);
    micro = nullptr;
}

// Without a microphone port nothing is read and no frame is sent (the tool's attachment is
// null here: sending would crash).
TEST_F(Audio, NoMicrophoneNoFrames) {
    ASSERT_EQ(micro, nullptr);
    Samples frame(kFrameSamples, 77);
    EXPECT_FALSE(GetFrameFromMic(frame.data(), kFrameSamples));
    EXPECT_EQ(frame, Samples(kFrameSamples, 77));
    const AdpcmState before = adpcmsendstate;
    EXPECT_FALSE(SendGSMFrame());
    EXPECT_FALSE(SendADPCMFrame());
    EXPECT_FALSE(SendPCMFrame());
    EXPECT_EQ(adpcmsendstate.prevValue, before.prevValue);
    EXPECT_EQ(adpcmsendstate.stepIndex, before.stepIndex);
}

// The microphone file plays from its first sample and then falls silent; a file that is not
// 8000 Hz mono 16-bit PCM, or none at all, is silence.
TEST_F(Audio, MicrophoneSources) {
    Samples ramp(1200);
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = int16_t(3 * k + 1);
    Samples afterRamp = slice(ramp, 800, 400);
    afterRamp.resize(800, 0);
    struct Case {
        const char* name;
        std::function<void()> make;
        Samples first, second;
    };
    const std::string path = pathIn("microphone.wav");
    const Case cases[] = {
        {"8000 Hz mono", [&] { writeWav(path, 8000, 1, ramp); }, slice(ramp, 0, 800), afterRamp},
        {"16000 Hz", [&] { writeWav(path, 16000, 1, ramp); }, Samples(800), Samples(800)},
        {"stereo", [&] { writeWav(path, 8000, 2, ramp); }, Samples(800), Samples(800)},
        {"no file", [] {}, Samples(800), Samples(800)},
        {"not a WAV file", [&] { std::ofstream(path) << std::string(2000, 'x'); }, Samples(800),
         Samples(800)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        c.make();
        ALport mic = openMicrophone();
        ASSERT_NE(mic, nullptr);
        Samples first(800, 99), second(800, 99);
        EXPECT_EQ(ALreadsamps(mic, first.data(), 800), 0);
        EXPECT_EQ(ALreadsamps(mic, second.data(), 800), 0);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        ALcloseport(mic);
    }
}

// Samples captured while nobody read are kept up to the queue size, older ones are lost; what
// is delivered stays contiguous.
TEST_F(Audio, MicrophoneBacklogIsTheQueue) {
    Samples ramp(8000);
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = int16_t(k);
    ASSERT_TRUE(writeWav(pathIn("microphone.wav"), 8000, 1, ramp));
    ALport mic = openMicrophone();
    ASSERT_NE(mic, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // 3200 captured by now
    Samples first(800), second(800);
    ASSERT_EQ(ALreadsamps(mic, first.data(), 800), 0);
    ASSERT_EQ(ALreadsamps(mic, second.data(), 800), 0);
    ALcloseport(mic);
    EXPECT_GE(first[0], 1600) << "more than the queue was kept";
    EXPECT_EQ(first, slice(ramp, std::size_t(first[0]), 800));
    EXPECT_EQ(second, slice(ramp, std::size_t(first[0]) + 800, 800));
}

// Both paced back ends: an 800-sample read returns after about 100 ms (ten reads about a
// second), and a write to a full queue (two frames fill its 1600 samples) waits until a frame's
// worth has played. The bounds only catch a back end that does not wait or waits far too long.
TEST_F(Audio, PacedBackEndsKeepRealTime) {
    struct Case {
        const char* name;
        std::unique_ptr<AudioBackend> own;  // null: the process's file back end
    };
    Case cases[2] = {{"file", nullptr}, {"null", makePacedBackend("")}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioBackend& backend = c.own ? *c.own : audioBackend();
        Samples frame(800);

        auto start = Clock::now();
        auto in = backend.openInput("microphone", kQueueSamples);
        ASSERT_NE(in, nullptr);
        for (int k = 0; k < 10; ++k) ASSERT_TRUE(in->read(frame.data(), 800));
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GE(seconds, 0.95);
        EXPECT_LE(seconds, 3.0);
        EXPECT_EQ(frame, Samples(800, 0));

        start = Clock::now();
        auto out = backend.openOutput("speaker5", kQueueSamples);
        ASSERT_NE(out, nullptr);
        const Samples tone = constant(800, 700);
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(out->write(tone.data(), 800));
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GE(seconds, 0.095) << "the third frame did not wait for room";
        EXPECT_LE(seconds, 1.0);
    }
    EXPECT_EQ(speakerFiles(), std::vector<std::string>{"speaker5.wav"})
        << "the null back end wrote a file";
}

// An open port with nothing queued plays silence in real time; the file keeps a valid header.
TEST_F(Audio, IdlePortPlaysSilence) {
    auto start = Clock::now();
    ASSERT_NE(OpenOutPort(2), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    CloseOutPort(2);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Samples s = fileSamples(speakerPath(2));
    EXPECT_GE(s.size(), 800u);
    EXPECT_LE(double(s.size()), ms * 8 + 1);
    EXPECT_EQ(countOf(s, 0), s.size());
    expectValidHeader(speakerPath(2));
}

// Lines of the timeline that a port noted about its playout: "trims 80 samples", "margin 40 ms".
std::vector<int> timingNotes(const std::string& port, const std::string& what) {
    std::vector<int> values;
    std::ifstream in(pathIn("timeline.log"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string at, name, kind;
        int value;
        if (words >> at >> name >> kind >> value && name == port && kind == what)
            values.push_back(value);
    }
    return values;
}

// A frame that comes with one more behind it leaves a backlog that the port trims while later
// frames come in time, a grain at a time, and notes each trim: what played is every frame less
// what was trimmed. A frame that comes after the port ran dry grows the margin, noted too.
TEST_F(Audio, OutputPortsTrimABacklogAndGrowTheirMarginWhenLate) {
    ALport port = OpenOutPort(4);
    ASSERT_NE(port, nullptr);
    constexpr int kFrames = 30;
    auto start = Clock::now();
    for (int k = 0; k < kFrames; ++k) {
        // Frames 0 and 1 come together; then one every 100 ms.
        if (k > 1) std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (k - 1)));
        Samples frame = constant(kFrameSamples, int16_t(100 + k));
        ASSERT_EQ(ALwritesamps(port, frame.data(), kFrameSamples), 0);
    }
    const bool steady = timingNotes("speaker4", "margin").empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Samples late = constant(kFrameSamples, 99);
    ASSERT_EQ(ALwritesamps(port, late.data(), kFrameSamples), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseOutPort(4);

    std::size_t trimmed = 0;
    for (int n : timingNotes("speaker4", "trims")) trimmed += std::size_t(n);
    Samples heard = fileSamples(speakerPath(4));
    std::size_t played = 0;
    for (int k = 0; k < kFrames; ++k) played += countOf(heard, int16_t(100 + k));
    EXPECT_EQ(played + trimmed, std::size_t(kFrames) * kFrameSamples);
    // Unless the machine held the writer up (the port then ran dry and took a larger margin),
    // all of the extra frame was trimmed, but for a grain.
    if (steady) {
        EXPECT_GE(trimmed, kFrameSamples - Playout::kGrain);
    }
    std::vector<int> margins = timingNotes("speaker4", "margin");
    ASSERT_FALSE(margins.empty()) << "the late frame changed no margin";
    EXPECT_GT(margins.back(), Playout::kStartMargin * 1000 / kAudioRate);
    EXPECT_EQ(countOf(heard, 99), kFrameSamples);
}

// Closing a port drops its queue; reopening continues the same file, whose header is valid
// after each close, and the next frame plays at once.
TEST_F(Audio, ReopenedPortDropsItsQueueAndAppends) {
    ASSERT_NE(OpenOutPort(6), nullptr);
    Samples a = constant(800, 111), b = constant(800, 222), c = constant(800, 333);
    ALwritesamps(audio_output_ports[6], a.data(), 800);
    ALwritesamps(audio_output_ports[6], b.data(), 800);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a part of a has played
    CloseOutPort(6);
    expectValidHeader(speakerPath(6));
    Samples before = fileSamples(speakerPath(6));
    ASSERT_GT(countOf(before, 111), 0u) << "nothing played before the close";
    EXPECT_LT(countOf(before, 222), 800u) << "the queue was played out, not dropped";

    ASSERT_NE(OpenOutPort(6), nullptr);
    ALwritesamps(audio_output_ports[6], c.data(), 800);
    ASSERT_TRUE(played(6, {c}));
    CloseOutPort(6);
    expectValidHeader(speakerPath(6));
    Samples after = fileSamples(speakerPath(6));
    ASSERT_GT(after.size(), before.size());
    EXPECT_EQ(slice(after, 0, before.size()), before) << "the file was not continued";
    EXPECT_EQ(countOf(after, 111), countOf(before, 111));
    EXPECT_EQ(countOf(after, 222), countOf(before, 222));
    auto firstC = std::find(after.begin() + long(before.size()), after.end(), 333);
    EXPECT_LT(firstC - (after.begin() + long(before.size())), 800)
        << "the frame after reopening waited behind the dropped queue";
}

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

// =============================================================================================
// Sending thread

// The file back end, noting when the microphone starts to run: the microphone has captured at
// least as many samples as have passed since then.
class TimedMicrophone : public AudioBackend {
  public:
    explicit TimedMicrophone(const std::string& dir) : files_(makePacedBackend(dir)) {}
    std::unique_ptr<Input> openInput(const std::string& name, int queue) override {
        auto input = files_->openInput(name, queue);
        opened_.store(Clock::now().time_since_epoch().count());
        return input;
    }
    std::unique_ptr<Output> openOutput(const std::string& name, int queue) override {
        return files_->openOutput(name, queue);
    }
    void setParams(std::span<const long> pairs) override { files_->setParams(pairs); }

    bool opened() const { return opened_.load() != 0; }
    int64_t capturedAtLeast() const {
        auto ran = Clock::now() - Clock::time_point(Clock::duration(opened_.load()));
        return std::chrono::duration_cast<std::chrono::microseconds>(ran).count() * 8000 / 1000000;
    }

  private:
    std::unique_ptr<AudioBackend> files_;
    std::atomic<Clock::rep> opened_{0};
};

// A UDP socket on the loopback interface standing in for another member's tool.
class MemberSocket {
  public:
    MemberSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a = ipv4Address(htonl(INADDR_LOOPBACK), 0);
        socklen_t length = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        timeval limit{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~MemberSocket() { close(fd_); }
    MemberSocket(const MemberSocket&) = delete;
    MemberSocket& operator=(const MemberSocket&) = delete;
    int port() const { return port_; }

    // The next datagram's payload type and its PCM samples; type -1 when none came.
    std::pair<int, Samples> receive() {
        Bytes d(4096);
        ssize_t n = recv(fd_, d.data(), d.size(), 0);
        if (n < ssize_t(kRtpHeaderSize)) return {-1, {}};
        Samples samples;
        for (std::size_t at = kRtpHeaderSize; at + 1 < std::size_t(n); at += 2)
            samples.push_back(int16_t(get16(&d[at])));
        return {d[1] & 0x7f, samples};
    }

  private:
    int fd_;
    int port_ = 0;
};

// START, also after STOP: the microphone has kept what it heard before (its queue is full after
// half a second), but the first frame of a talk holds only audio captured after START, and the
// second continues it: the second frame was captured a whole frame later and cannot have left
// together with the first. A START at once after STOP finds the sending thread in the middle of
// a capture that began before it: that frame is not sent either. Every microphone sample's value
// is its position in the file.
// The tool's sending thread on the microphone of a TimedMicrophone over dir, sending to one other
// member on this host; stopped and the tool's globals put back when it goes out of scope.
class SendingThreadRun {
  public:
    SendingThreadRun(const std::string& dir, int port) {
        auto own = std::make_unique<TimedMicrophone>(dir);
        mic = own.get();
        useAudioBackend(std::move(own));
        app_.port = port;
        app_.dataSocket = socket(AF_INET, SOCK_DGRAM, 0);
        app_.members[1].hostAddress = htonl(INADDR_LOOPBACK);
        app_.active[1] = 1;
        app_.localHandle = 0;
        zefapp = &app_;
        multicast = 0;
        current_state = 0;
        sendingStopped = false;
        thread_ = std::thread(SendFrame);
    }
    ~SendingThreadRun() {
        stopSending();
        thread_.join();
        sendingStopped = false;
        current_state = 0;
        zefapp = nullptr;
        close(app_.dataSocket);
        ALcloseport(micro);
        ALfreeconfig(mic_conf);
        micro = nullptr;
        mic_conf = nullptr;
        useAudioBackend(makePacedBackend(gDir));
    }
    SendingThreadRun(const SendingThreadRun&) = delete;
    SendingThreadRun& operator=(const SendingThreadRun&) = delete;

    TimedMicrophone* mic;

  private:
    ZefApp app_;
    std::thread thread_;
};

// START, also after STOP: the microphone has kept what it heard before (its queue is full after
// half a second), but the first frame of a talk holds only audio captured after START, and the
// second continues it: the second frame was captured a whole frame later and cannot have left
// together with the first. A START at once after STOP finds the sending thread in the middle of
// a capture that began before it: that frame is not sent either. Every microphone sample's value
// is its position in the file.
TEST(SendingThread, TalkStartsWithAudioCapturedAfterStart) {
    const std::string dir = gDir + "/talk";
    fs::create_directories(dir);
    Samples ramp(32000);
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = int16_t(k);
    ASSERT_TRUE(writeWav(dir + "/microphone.wav", 8000, 1, ramp));
    MemberSocket member;
    code_type = PT_PCM;
    SendingThreadRun run(dir, member.port());
    ASSERT_TRUE(waitUntil([&] { return run.mic->opened(); }, std::chrono::seconds(5)));

    struct Talk {
        const char* name;
        int pauseMs;  // from the previous STOP, or from the start of the sending thread
    };
    const Talk talks[] = {
        {"first START", 500},
        {"START after STOP", 500},
        {"START at once after STOP", 0},
    };
    for (const Talk& talk : talks) {
        SCOPED_TRACE(talk.name);
        std::this_thread::sleep_for(std::chrono::milliseconds(talk.pauseMs));
        const int64_t atStart = run.mic->capturedAtLeast();
        current_state = 1;
        auto [firstType, first] = member.receive();
        auto [secondType, second] = member.receive();
        ASSERT_EQ(firstType, PT_PCM);
        ASSERT_EQ(secondType, PT_PCM);
        ASSERT_EQ(first.size(), std::size_t(kFrameSamples));
        const int64_t from = first[0];
        EXPECT_GE(from, atStart) << "the first frame begins " << atStart - from
                                 << " samples before START";
        ASSERT_LE(from + 2 * kFrameSamples, int64_t(ramp.size()));
        EXPECT_EQ(first, slice(ramp, std::size_t(from), kFrameSamples));
        EXPECT_EQ(second, slice(ramp, std::size_t(from) + kFrameSamples, kFrameSamples))
            << "the second frame does not continue the first";
        stopTalking();
        int type = PT_PCM;
        while (type == PT_PCM) type = member.receive().first;
        ASSERT_EQ(type, PT_STOP);
    }
}

// A microphone with a frame ready at any moment: the sending thread spends its time encoding.
class BusyMicrophone : public AudioBackend {
    class Input : public AudioBackend::Input {
        bool read(int16_t* samples, int n) override {
            for (int i = 0; i < n; ++i) samples[i] = int16_t(i * 37);
            return true;
        }
    };

  public:
    std::unique_ptr<AudioBackend::Input> openInput(const std::string&, int) override {
        return std::make_unique<Input>();
    }
    std::unique_ptr<Output> openOutput(const std::string&, int) override { return nullptr; }
    void setParams(std::span<const long>) override {}
};

// The tool's quit while frames are encoded as fast as the microphone gives them: once
// stopSending has returned, the quit releases the encoder states, which nothing may use any
// more. Each run is a child process of its own that quits at another moment and lets the sending
// thread go on for a while after the release. GSM runs end with a crash, or a report in the
// sanitizer build, when a frame touches the released state; ADPCM runs show a frame encoded
// after stopSending returned as a change of the ADPCM send state.
TEST(SendingThread, QuitReleasesTheEncodersOnlyAfterTheLastFrame) {
    for (int run = 0; run < 40; ++run) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            useAudioBackend(std::make_unique<BusyMicrophone>());
            auto* app = new ZefApp;  // no members: frames go nowhere
            app->dataSocket = socket(AF_INET, SOCK_DGRAM, 0);
            zefapp = app;
            gsm_init();
            code_type = run % 2 ? PT_GSM : PT_ADPCM;
            current_state = 1;
            sendingStopped = false;
            std::thread(SendFrame).detach();
            std::this_thread::sleep_for(std::chrono::microseconds(300 + 211 * run));
            stopSending();
            const AdpcmState released = adpcmsendstate;
            gsm_close();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            _exit(adpcmsendstate.prevValue == released.prevValue &&
                          adpcmsendstate.stepIndex == released.stepIndex
                      ? 0
                      : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "run " << run << " ended with status " << status
            << (WIFEXITED(status) && WEXITSTATUS(status) == 3 ? " (encoded after the quit)" : "");
    }
}

}  // namespace
