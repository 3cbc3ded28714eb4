// Shared set-up of the audio core tests: the file back end in a temporary folder, chosen before
// the first audio call of the process, the statistics' fake clock, signals, reference codecs,
// datagrams by hand, the back end's files, and the Audio fixture with a fresh tool state.
#pragma once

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

namespace audio_fixture {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Process set-up: the file back end in a temporary folder, and the GSM states.

inline std::string gDir;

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

inline testing::Environment* const kFileBackend =
    testing::AddGlobalTestEnvironment(new FileBackendEnvironment);

inline std::string pathIn(const std::string& name) {
    return gDir + "/" + name;
}
inline std::string speakerPath(int i) {
    return pathIn("speaker" + std::to_string(i) + ".wav");
}

// The arrival clock of the statistics, moved by hand.
inline uint32_t fakeNow = 0;
inline uint32_t fakeClock() {
    return fakeNow;
}

// ---------------------------------------------------------------------------------------------
// Signals.

inline Samples whiteNoise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(-32768, 32767);
    Samples s(n);
    for (int16_t& v : s) v = int16_t(value(rng));
    return s;
}

inline Samples constant(std::size_t n, int16_t value) {
    return Samples(n, value);
}

// Signal-to-noise ratio of y as a copy of x, in dB.
inline double snrDb(const Samples& x, const Samples& y) {
    double signal = 0, error = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        signal += double(x[k]) * x[k];
        error += (double(x[k]) - y[k]) * (double(x[k]) - y[k]);
    }
    return 10 * std::log10(signal / std::max(error, 1.0));
}

inline Samples slice(const Samples& s, std::size_t from, std::size_t n) {
    return Samples(s.begin() + long(from), s.begin() + long(from + n));
}

// ---------------------------------------------------------------------------------------------
// Codecs outside the tool: a GSM state of the test's own, for reference.

class ReferenceGsm {
  public:
    ReferenceGsm() : handle_(gsm_create()) {}
    ~ReferenceGsm() { gsm_destroy(handle_); }
    ReferenceGsm(const ReferenceGsm&) = delete;
    ReferenceGsm& operator=(const ReferenceGsm&) = delete;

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

inline Bytes adpcmCode(const Samples& samples, AdpcmState& state) {
    Bytes codes((samples.size() + 1) / 2);
    adpcm_coder(samples.data(), codes.data(), int(samples.size()), state);
    return codes;
}

inline Samples adpcmDecode(const Bytes& codes, int n, AdpcmState& state) {
    Samples samples(std::size_t(n), 0);
    adpcm_decoder(codes.data(), samples.data(), n, state);
    return samples;
}

inline Bytes pcmPayload(const Samples& frame) {
    Bytes payload(kPcmPayload);
    EncodePCM(frame.data(), payload.data());
    return payload;
}

// ---------------------------------------------------------------------------------------------
// Datagrams.

// The 12-byte header by hand: version bits from first, type, sequence, timestamp, source, all
// big-endian, then the payload; the buffer is exactly as long as the datagram.
inline Bytes datagram(uint32_t ssrc, int type, uint16_t seq, uint32_t timestamp,
                      const Bytes& payload, uint8_t first = 0x80) {
    Bytes d(kRtpHeaderSize + payload.size());
    d[0] = first;
    d[1] = uint8_t(type);
    put16(&d[2], seq);
    put32(&d[4], timestamp);
    put32(&d[8], ssrc);
    std::copy(payload.begin(), payload.end(), d.begin() + kRtpHeaderSize);
    return d;
}

inline void deliver(const Bytes& d) {
    ProcessPluginMessage(d.data(), d.data() + kRtpHeaderSize, int(d.size() - kRtpHeaderSize));
}

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Delivers a datagram once its sender's open port has room for a frame, as frames that come in
// real time find it: the receive path drops a frame its port cannot take.
inline void deliverInTime(const Bytes& d) {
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

inline RtpHeader header(uint32_t ssrc, uint16_t seq, uint32_t timestamp) {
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

inline Samples fileSamples(const std::string& path) {
    return readWav(path).samples;
}

inline std::size_t countOf(const Samples& s, int16_t value) {
    return std::size_t(std::count(s.begin(), s.end(), value));
}

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// True when s holds each part, in order, gaps of any length allowed between them.
inline bool holdsInOrder(const Samples& s, const std::vector<Samples>& parts) {
    auto at = s.begin();
    for (const Samples& part : parts) {
        at = std::search(at, s.end(), part.begin(), part.end());
        if (at == s.end()) return false;
        at += long(part.size());
    }
    return true;
}

// Waits until sender i's file holds the parts in order; on a time-out says what it holds.
inline testing::AssertionResult played(int i, const std::vector<Samples>& parts) {
    if (waitUntil([&] { return holdsInOrder(fileSamples(speakerPath(i)), parts); },
                  std::chrono::seconds(5)))
        return testing::AssertionSuccess();
    Samples s = fileSamples(speakerPath(i));
    return testing::AssertionFailure() << speakerPath(i) << " holds " << s.size()
                                       << " samples, not the expected frames in order";
}

inline std::vector<std::string> deviceLog() {
    std::vector<std::string> lines;
    std::ifstream in(pathIn("device.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> speakerFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(gDir)) {
        std::string name = e.path().filename().string();
        if (name.rfind("speaker", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A WAV header that matches the file: RIFF size is the file size less 8, data size less 44.
inline void expectValidHeader(const std::string& path) {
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

inline std::string capturedStderrOf(const std::function<void()>& action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

inline bool sameEntries(const std::array<UserEntry, kStatSenders>& a,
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

}  // namespace audio_fixture
