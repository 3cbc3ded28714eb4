// Recording: the recorder's core driven directly (datagrams, time line, mix, capture, index), the
// engine's recorder switch, rqrecord on a host of its own fed by hand, and conferences recorded on
// one host through korva with the real engine and RQaudio, each member's file compared with that
// member's microphone the way the conference tests compare what a member heard (PCM sample for
// sample, ADPCM by signal-to-noise ratio, GSM by correlation).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "audio/Plugin_procs.h"
#include "audio/wav.h"
#include "devtools/audio_quality.h"
#include "korva/korva_record.h"
#include "lib/database.h"
#include "lib/host.h"
#include "lib/rtp.h"
#include "lib/seal.h"
#include "lib/wire.h"
#include "recorder/intake.h"
#include "recorder/recording.h"
#include "tests/conference.h"
#include "tests/net.h"
#include "tests/signals.h"
#include "tests/virtual_screen.h"  // Xlib last among the project's headers

using namespace harness;
using namespace recording;

namespace {

using korva::parseRecordCommand;
using korva::RecordCommand;
using korva::recordEvent;
using korva::takeRecordOption;
using recording::Datagram;

constexpr double kMinAdpcmSnrDb = 15;
constexpr const char* kCode = "REC0-RD1N-G4LL-H0ST-S0K3";  // a sealed session's join code
constexpr double kMinGsmCorrelation = 0.75;

using Bytes = std::vector<uint8_t>;

// One copied datagram: header and payload.
Bytes datagram(int type, uint16_t seq, uint32_t ssrc, const Bytes& payload) {
    Bytes d(kRtpHeaderSize);
    d[0] = 0x80;
    d[1] = uint8_t(type);
    put16(&d[2], seq);
    put32(&d[4], 1000u + seq * 100u);
    put32(&d[8], ssrc);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// A PCM frame whose every sample is value.
Bytes pcmPayload(int16_t value) {
    Bytes p = Bytes(std::size_t(kPcmPayload));
    for (std::size_t i = 0; i < p.size(); i += 2) put16(&p[i], uint16_t(value));
    return p;
}

Bytes pcm(uint16_t seq, uint32_t ssrc, int16_t value) {
    return datagram(PT_PCM, seq, ssrc, pcmPayload(value));
}

// The time line as an Output keeps it, in memory.
struct Tracks : Output {
    std::map<int, std::vector<int16_t>> members;
    std::vector<int16_t> mix;
    void memberSamples(int h, std::span<const int16_t> s) override {
        members[h].insert(members[h].end(), s.begin(), s.end());
    }
    void mixSamples(std::span<const int16_t> s) override {
        mix.insert(mix.end(), s.begin(), s.end());
    }

    // The value of each 100 ms frame of a member's track from position from on ("." for
    // silence, else the sample value of the frame's first sample).
    std::string frames(int h, int64_t from = 0) const {
        std::string s;
        const auto& t = members.at(h);
        for (std::size_t at = std::size_t(from); at + media::kFrameSamples <= t.size();
             at += media::kFrameSamples)
            s += t[at] == 0 ? "." : std::to_string(t[at]);
        return s;
    }
};

// ---------------------------------------------------------------------------------------------
// Datagrams

TEST(RecordedDatagram, KindsAndRefusals) {
    Bytes adpcm = Bytes(std::size_t(kAdpcmPayload), 0);
    Bytes badStep = adpcm;
    badStep[2] = 89;
    struct Case {
        const char* what;
        Bytes bytes;
        Datagram::Kind kind;
    };
    const Case cases[] = {
        {"empty", {}, Datagram::Malformed},
        {"eleven bytes", Bytes(11, 0x80), Datagram::Malformed},
        {"version 1",
         [] {
             auto d = pcm(0, 1, 5);
             d[0] = 0x40;
             return d;
         }(),
         Datagram::Malformed},
        {"sender 20", pcm(0, 20, 5), Datagram::Malformed},
        {"sender -1", pcm(0, 0xFFFFFFFF, 5), Datagram::Malformed},
        {"PCM one byte short", datagram(PT_PCM, 0, 1, Bytes(kPcmPayload - 1)), Datagram::Malformed},
        {"GSM one byte short", datagram(PT_GSM, 0, 1, Bytes(kGsmPayload - 1)), Datagram::Malformed},
        {"ADPCM step index 89", datagram(PT_ADPCM, 0, 1, badStep), Datagram::Malformed},
        {"PCM", pcm(0, 1, 5), Datagram::Audio},
        {"PCM with bytes beyond", datagram(PT_PCM, 0, 19, Bytes(60000)), Datagram::Audio},
        {"ADPCM", datagram(PT_ADPCM, 0, 1, adpcm), Datagram::Audio},
        {"GSM", datagram(PT_GSM, 0, 1, Bytes(kGsmPayload)), Datagram::Audio},
        {"marker bit set",
         [] {
             auto d = pcm(0, 1, 5);
             d[1] |= 0x80;
             return d;
         }(),
         Datagram::Audio},
        {"STOP", datagram(PT_STOP, 0, 1, {}), Datagram::Stop},
        {"type 20", datagram(20, 0, 1, {1, 2}), Datagram::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readDatagram(c.bytes).kind, c.kind);
    }
}

TEST(RecordedDatagram, FramesDecodeAsTheToolDecodesThem) {
    std::vector<int16_t> said = speechLike(media::kFrameSamples, 7);
    Bytes pcmBytes = Bytes(std::size_t(kPcmPayload));
    Bytes adpcmBytes = Bytes(std::size_t(kAdpcmPayload));
    EncodePCM(said.data(), pcmBytes.data());
    AdpcmState sender;
    sender.prevValue = 1234;
    sender.stepIndex = 40;
    AdpcmState copy = sender;
    EncodeADPCM(said.data(), adpcmBytes.data(), sender);
    std::vector<int16_t> expected(media::kFrameSamples);
    adpcm_decoder(adpcmBytes.data() + 3, expected.data(), media::kFrameSamples, copy);

    StreamState decoder;
    Frame out{};
    auto decode = [&](const Bytes& d) {
        const Datagram r = readDatagram(d);
        return decodeFrame(*r.codec, r.payload, decoder, out);
    };
    std::span<int16_t> heard = decode(datagram(PT_PCM, 0, 0, pcmBytes));
    ASSERT_EQ(heard.size(), std::size_t(media::kFrameSamples));
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), said.begin()));
    heard = decode(datagram(PT_ADPCM, 0, 0, adpcmBytes));
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), expected.begin()));
    // GSM blocks without the frame signature decode as silence.
    out.fill(7);
    heard = decode(datagram(PT_GSM, 0, 0, Bytes(kGsmPayload, 0)));
    EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](int16_t v) { return v == 0; }));
}

// ---------------------------------------------------------------------------------------------
// The time line

// Datagrams taken at positions (in frames), then the time line written out.
struct Arrival {
    double at;  // frames since the recording began
    Bytes bytes;
};

Tracks play(const std::vector<Arrival>& arrivals, Counts* counts = nullptr) {
    Tracks t;
    Timeline line(t);
    for (const Arrival& a : arrivals) {
        const int64_t now = int64_t(a.at * media::kFrameSamples);
        line.commit(now - kDelay);
        line.take(a.bytes, now);
    }
    line.finish();
    if (counts) *counts = line.counts();
    return t;
}

TEST(Timeline, PlacesEachMembersFramesByTheirNumbers) {
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
        std::string frames;  // of member 1 (frame values, "." silence)
    };
    const Case cases[] = {
        {"in order, arriving with jitter",
         {{3, pcm(10, 1, 1)}, {4.3, pcm(11, 1, 2)}, {4.9, pcm(12, 1, 3)}, {6.2, pcm(13, 1, 4)}},
         "...1234"},
        {"a lost frame leaves a frame of silence",
         {{3, pcm(10, 1, 1)}, {4, pcm(11, 1, 2)}, {6, pcm(13, 1, 4)}},
         "...12.4"},
        {"out of order within the delay",
         {{1, pcm(10, 1, 1)}, {2, pcm(12, 1, 3)}, {2.5, pcm(11, 1, 2)}, {3, pcm(13, 1, 4)}},
         ".1234"},
        {"a duplicate overwrites its own place",
         {{1, pcm(10, 1, 1)}, {2, pcm(11, 1, 2)}, {2.2, pcm(11, 1, 2)}, {3, pcm(12, 1, 3)}},
         ".123"},
        {"a pause after STOP is silence up to the next talk's arrival",
         {{1, pcm(10, 1, 1)},
          {2, pcm(11, 1, 2)},
          {2.5, datagram(PT_STOP, 12, 1, {})},
          {6, pcm(13, 1, 4)},
          {7, pcm(14, 1, 5)}},
         ".12...45"},
        {"sequence numbers wrap",
         {{0, pcm(65534, 1, 1)}, {1, pcm(65535, 1, 2)}, {2, pcm(0, 1, 3)}, {3, pcm(1, 1, 4)}},
         "1234"},
        {"a jump far ahead starts the stream afresh where it arrives",
         {{0, pcm(10, 1, 1)}, {1, pcm(500, 1, 2)}, {2, pcm(501, 1, 3)}},
         "123"},
        {"a new talk never overwrites the one before",
         {{0, pcm(10, 1, 1)},
          {0.1, pcm(11, 1, 2)},
          {0.2, pcm(12, 1, 3)},
          {0.3, datagram(PT_STOP, 13, 1, {})},
          {0.4, pcm(14, 1, 4)}},
         "1234"},
        {"malformed datagrams and other members' frames change nothing",
         {{1, pcm(10, 1, 1)},
          {1.5, Bytes{0x80, 15}},
          {1.6, pcm(11, 20, 9)},
          {1.7, pcm(3, 2, 9)},
          {2, pcm(11, 1, 2)}},
         ".12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tracks t = play(c.arrivals);
        ASSERT_TRUE(t.members.count(1));
        EXPECT_EQ(t.frames(1), c.frames);
    }
}

TEST(Timeline, AFrameLaterThanTheDelayIsDroppedAndCounted) {
    Counts counts;
    Tracks t = play({{1, pcm(10, 1, 1)},
                     {2, pcm(11, 1, 2)},
                     {4, pcm(13, 1, 4)},
                     {26, pcm(12, 1, 3)}},  // 0.2 s after its place was written
                    &counts);
    EXPECT_EQ(t.frames(1), ".12.4.");  // the time line runs on to the last arrival's
    EXPECT_EQ(counts.late, 1);
    EXPECT_EQ(counts.audio, 4);
}

TEST(Timeline, EveryTrackSpansTheWholeTimeLineAndTheMixIsTheirSum) {
    Tracks t = play({{0, pcm(0, 0, 30000)},
                     {1, pcm(1, 0, 30000)},
                     {1, pcm(7, 3, 10000)},  // first heard at frame 1, and the sum clips
                     {5, pcm(2, 0, -100)},   // the next number: placed beside the one before
                     {9, datagram(PT_STOP, 8, 3, {})}});
    ASSERT_EQ(t.members.size(), 2u);
    EXPECT_EQ(t.members[0].size(), t.mix.size());
    EXPECT_EQ(t.members[3].size(), t.mix.size());
    EXPECT_EQ(t.frames(3), ".10000.");
    for (std::size_t i = 0; i < t.mix.size(); ++i)
        ASSERT_EQ(t.mix[i], std::clamp(t.members[0][i] + t.members[3][i], -32768, 32767)) << i;
    EXPECT_EQ(t.mix[media::kFrameSamples], 32767);
}

TEST(Timeline, AResumedRecordingFillsItsTracksWithSilenceUpToTheLongest) {
    Tracks t;
    t.members[0].assign(5 * media::kFrameSamples, 1);
    t.members[4].assign(2 * media::kFrameSamples, 2);
    t.mix.assign(4 * media::kFrameSamples, 3);
    Timeline line(t);
    line.resume({{0, 5 * media::kFrameSamples}, {4, 2 * media::kFrameSamples}},
                4 * media::kFrameSamples);
    EXPECT_EQ(line.written(), 5 * media::kFrameSamples);
    // Member 4 speaks again once the time line has gone on: silence in between.
    line.commit(7 * media::kFrameSamples);
    line.take(pcm(3, 4, 9), 8 * media::kFrameSamples);
    line.finish();
    EXPECT_EQ(t.frames(4), "22......9");
    EXPECT_EQ(t.frames(0), "11111....");
    EXPECT_EQ(t.mix.size(), t.members[4].size());
}

// ---------------------------------------------------------------------------------------------
// Capture and index

TEST(Capture, RecordsAreRawIpv4WithAValidHeaderChecksum) {
    Bytes head = pcapFileHeader();
    ASSERT_EQ(head.size(), 24u);
    EXPECT_EQ(Bytes(head.begin(), head.begin() + 4), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(head[20], 101);  // raw IP

    struct Case {
        const char* what;
        std::size_t length;
        std::size_t kept;
    };
    const Case cases[] = {{"empty", 0, 0},
                          {"a frame", 1612, 1612},
                          {"as long as fits", kMaxCaptured, kMaxCaptured},
                          {"longer: cut", kMaxCaptured + 100, kMaxCaptured}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes d(c.length, 0xAB);
        Bytes r = pcapRecord(1'700'000'000'123'456, ipv4("10.30.0.1"), 12569, ipv4("10.30.0.1"),
                             55555, d);
        ASSERT_EQ(r.size(), 16 + 28 + c.kept);
        EXPECT_EQ(r[4] | r[5] << 8 | r[6] << 16, 123456);  // microseconds
        const uint8_t* ip = r.data() + 16;
        EXPECT_EQ(get16(ip + 2), 28 + c.kept);
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += get16(ip + i);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        EXPECT_EQ(sum, 0xFFFFu);
        EXPECT_EQ(ip[9], 17);
        EXPECT_EQ(get16(ip + 20), 12569);
        EXPECT_EQ(get16(ip + 22), 55555);
        EXPECT_EQ(get16(ip + 24), 8 + c.kept);
    }
}

TEST(Index, ReadsBackWhatItWroteAndRefusesOtherText) {
    Index index;
    index.startedMs = 1'797'159'392'556;
    index.members[0] = {0, 8000 * 12, 120, ipv4("10.30.0.1")};
    index.members[7] = {4000, 4800, 2, 0};
    std::string text = formatIndex(index);
    EXPECT_NE(text.find("\n0 10.30.0.1 0.000 12.000 120\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n7 - 0.500 0.600 2\n"), std::string::npos) << text;
    auto back = parseIndex(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->startedMs, index.startedMs);
    ASSERT_EQ(back->members.size(), 2u);
    EXPECT_EQ(back->members[0].address, index.members[0].address);
    EXPECT_EQ(back->members[7].first, 4000);
    EXPECT_EQ(back->members[0].last, 8000 * 12);

    const char* bad[] = {
        "",
        "something else\n",
        "rqrecord index\nstarted x\n",
        "rqrecord index\nstarted 5\nhandle address first_heard_s last_heard_s frames\n20 - 0 1 1\n",
        "rqrecord index\nstarted 5\nhandle address first_heard_s last_heard_s frames\n1 - 2 1 1\n",
        "rqrecord index\nstarted 5\nhandle address first_heard_s last_heard_s frames\n1 - 0 1\n",
    };
    for (const char* b : bad) EXPECT_FALSE(parseIndex(b)) << b;
    EXPECT_EQ(describeDuration(8000 * 3725), "1 h 02 min 05 s");
    EXPECT_EQ(describeDuration(8000 * 200), "3 min 20 s");
    EXPECT_EQ(describeDuration(8000 * 12 + 2400), "12.3 s");
}

TEST(Capture, TakesOnlyWhatAToolSends) {
    const Bytes adpcm(std::size_t(kAdpcmPayload), 0);
    struct Case {
        const char* what;
        Bytes bytes;
        bool taken;
    };
    const Case cases[] = {
        {"PCM", pcm(0, 1, 5), true},
        {"ADPCM", datagram(PT_ADPCM, 0, 1, adpcm), true},
        {"GSM", datagram(PT_GSM, 0, 1, Bytes(kGsmPayload)), true},
        {"STOP", datagram(PT_STOP, 0, 1, {}), true},
        {"another type", datagram(20, 0, 1, {1, 2}), true},
        {"another type, as long as a PCM frame", datagram(20, 0, 1, Bytes(kPcmPayload)), true},
        {"PCM with a byte beyond", datagram(PT_PCM, 0, 1, Bytes(kPcmPayload + 1)), false},
        {"GSM as long as a PCM frame", datagram(PT_GSM, 0, 1, Bytes(kPcmPayload)), false},
        {"PCM of 60000 bytes", datagram(PT_PCM, 0, 19, Bytes(60000)), false},
        {"STOP with a payload", datagram(PT_STOP, 0, 1, {0}), false},
        {"another type, longer than a PCM frame", datagram(20, 0, 1, Bytes(kPcmPayload + 1)),
         false},
        {"sender 20", pcm(0, 20, 5), false},
        {"eleven bytes", Bytes(11, 0x80), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plausibleDatagram(readDatagram(c.bytes)), c.taken);
    }
}

TEST(Capture, TheBudgetRefillsWithTimeAndSavesUpAtMostASecond) {
    struct Step {
        int64_t ms;
        std::size_t bytes;
        bool fits;
    };
    const Step steps[] = {
        {0, 600, true},       // a full second's worth to begin with
        {0, 600, false},      // 400 left
        {200, 600, true},     // 200 more came
        {200, 1, false},      // none left
        {100, 50, false},     // the clock going back gives nothing
        {10000, 1000, true},  // a long quiet saves up one second's worth, no more
        {10000, 1, false},    // spent
        {10001, 1, true},     // a millisecond later, room again
    };
    CaptureBudget budget(1000);
    for (const Step& s : steps)
        EXPECT_EQ(budget.spend(s.bytes, s.ms), s.fits) << s.ms << " ms, " << s.bytes << " bytes";

    // Twenty members, each sending ten sealed PCM frames a second for a minute, always fit; twice
    // as many datagrams get about half in.
    const std::size_t longest = 16 + 28 + kRtpHeaderSize + kPcmPayload + seal::kOverhead;
    for (int senders : {20, 40}) {
        CaptureBudget b;
        long refused = 0, sent = 0;
        for (int64_t ms = 0; ms < 60000; ms += 100)
            for (int k = 0; k < senders; ++k, ++sent) refused += !b.spend(longest, ms + k);
        if (senders == 20)
            EXPECT_EQ(refused, 0);
        else
            EXPECT_NEAR(double(refused) / double(sent), 0.5, 0.05);
    }
}

// The per-datagram pipeline, datagram by datagram through one session: what it sets aside and
// why, what the capture keeps (the datagram as it came, sealed or not, stamped with its arrival)
// and what reaches the time line.
TEST(Intake, SetsAsideCapturesAndPlacesEachDatagram) {
    const uint32_t self = htonl(0x0A000001), other = htonl(0x0A000002);
    const uint32_t from = htonl(0x7F000001);
    seal::Key key;
    key.bytes.fill(7);
    auto sealed = [&](const Bytes& plain, uint32_t sender) {
        return seal::sealDatagram(key, std::span(plain).first(kRtpHeaderSize),
                                  std::span(plain).subspan(kRtpHeaderSize), sender);
    };
    struct Step {
        const char* what;
        Bytes bytes;
        bool captured;
        long placed;  // datagrams the time line has taken so far
        IntakeCounts counts;
    };
    struct Session {
        const char* name;
        std::optional<seal::Key> key;
        std::vector<Step> steps;
    };
    const Session sessions[] = {
        {"open",
         std::nullopt,
         {
             {"PCM", pcm(1, 2, 5), true, 1, {}},
             {"PCM one byte short",
              datagram(PT_PCM, 2, 2, Bytes(kPcmPayload - 1)),
              false,
              2,
              {0, 0, 1, 0}},
             {"STOP with a payload", datagram(PT_STOP, 3, 2, Bytes(4)), false, 3, {0, 0, 2, 0}},
             {"STOP", datagram(PT_STOP, 4, 2, {}), true, 4, {0, 0, 2, 0}},
             {"type 20 longer than any frame",
              datagram(20, 5, 2, Bytes(kPcmPayload + 1)),
              false,
              5,
              {0, 0, 3, 0}},
             {"the PCM frame again", pcm(1, 2, 5), true, 6, {0, 0, 3, 0}},
         }},
        {"sealed",
         key,
         {
             {"sealed PCM", sealed(pcm(1, 2, 5), self), true, 1, {}},
             {"the same again", sealed(pcm(1, 2, 5), self), false, 1, {0, 1, 0, 0}},
             {"sealed as from another host", sealed(pcm(2, 2, 5), other), false, 1, {1, 1, 0, 0}},
             {"in the clear", pcm(3, 2, 5), false, 1, {2, 1, 0, 0}},
             {"sealed, too short for PCM",
              sealed(datagram(PT_PCM, 4, 2, Bytes(10)), self),
              true,
              2,
              {2, 1, 0, 0}},
             {"sealed STOP", sealed(datagram(PT_STOP, 5, 2, {}), self), true, 3, {2, 1, 0, 0}},
         }},
    };
    for (const Session& session : sessions) {
        SCOPED_TRACE(session.name);
        Tracks tracks;
        Timeline line(tracks);
        std::vector<Bytes> captured;
        const int64_t startedMs = 1700000000000;
        Intake intake(
            session.key, self, startedMs, [](uint32_t) { return 0u; }, line,
            [&](const Bytes& record) { captured.push_back(record); });
        int64_t at = 0;
        for (const Step& step : session.steps) {
            SCOPED_TRACE(step.what);
            at += 800;
            const std::size_t before = captured.size();
            intake.take(step.bytes, from, 40000, at, at / 8);
            ASSERT_EQ(captured.size(), before + (step.captured ? 1 : 0));
            if (step.captured) {
                EXPECT_EQ(captured.back(), pcapRecord((startedMs * 8 + at) * 125, from, 40000, self,
                                                      kRecorderPort, step.bytes));
            }
            EXPECT_EQ(line.counts().taken, step.placed);
            const IntakeCounts& c = intake.counts();
            EXPECT_EQ(c.unopened, step.counts.unopened);
            EXPECT_EQ(c.replayed, step.counts.replayed);
            EXPECT_EQ(c.uncaptured, step.counts.uncaptured);
            EXPECT_EQ(c.overBudget, step.counts.overBudget);
        }
    }
}

// A flood at one moment: the capture keeps what its budget allows and sets aside the rest, all of
// it still reaching the time line.
TEST(Intake, TheCaptureKeepsWithinItsBudget) {
    Tracks tracks;
    Timeline line(tracks);
    std::size_t bytes = 0;
    Intake intake(
        std::nullopt, htonl(0x0A000001), 0, [](uint32_t) { return 0u; }, line,
        [&](const Bytes& record) { bytes += record.size(); });
    const int flood = 1000;
    for (int k = 0; k < flood; ++k) intake.take(pcm(uint16_t(k), 3, 5), htonl(0x7F000001), 1, 0, 0);
    EXPECT_GT(intake.counts().overBudget, 0);
    EXPECT_LE(int64_t(bytes), CaptureBudget().perSecond());
    EXPECT_EQ(line.counts().taken, flood);
}

// ---------------------------------------------------------------------------------------------
// korva's record option and commands

TEST(KorvaRecording, OptionAndCommands) {
    struct OptionCase {
        std::vector<std::string_view> args;
        bool ok;
        std::string dir;
        std::vector<std::string_view> left;
    };
    const OptionCase options[] = {
        {{"--join", "h"}, true, "", {"--join", "h"}},
        {{"--record", "out", "--join", "h"}, true, "out", {"--join", "h"}},
        {{"--join", "h", "--record=out"}, true, "out", {"--join", "h"}},
        {{"--record"}, false, "", {}},
        {{"--record="}, false, "", {}},
        {{"--record", "a", "--record", "b"}, false, "", {}},
    };
    for (const OptionCase& c : options) {
        auto args = c.args;
        std::string dir;
        EXPECT_EQ(takeRecordOption(args, dir), c.ok) << c.args.size();
        if (!c.ok) continue;
        EXPECT_EQ(dir, c.dir);
        EXPECT_EQ(args, c.left);
    }
    struct CommandCase {
        const char* line;
        std::optional<RecordCommand::Kind> kind;
        std::string dir;
    };
    const CommandCase commands[] = {
        {"record on", RecordCommand::On, ""},
        {"  record   on   /tmp/x ", RecordCommand::On, "/tmp/x"},
        {"record off", RecordCommand::Off, ""},
        {"record", RecordCommand::Malformed, ""},
        {"record off now", RecordCommand::Malformed, ""},
        {"record on a b", RecordCommand::Malformed, ""},
        {"record maybe", RecordCommand::Malformed, ""},
        {"recording on", std::nullopt, ""},
        {"echo record on", std::nullopt, ""},
    };
    for (const CommandCase& c : commands) {
        SCOPED_TRACE(c.line);
        auto r = parseRecordCommand(c.line);
        ASSERT_EQ(r.has_value(), c.kind.has_value());
        if (!r) continue;
        EXPECT_EQ(r->kind, *c.kind);
        EXPECT_EQ(r->dir, c.dir);
    }
    EXPECT_EQ(recordEvent(true), (Bytes{0x40, 1}));
    EXPECT_EQ(recordEvent(false), (Bytes{0x40, 0}));
}

// ---------------------------------------------------------------------------------------------
// The engine's switch

class EngineSwitch : public ::testing::Test {
  protected:
    void SetUp() override {
        enterFreshNetns();
        korva.emplace();
        engine.emplace(
            ENGINE_PATH, std::vector<std::string>{"1", "2", "3", std::to_string(korva->port())},
            std::vector<std::pair<std::string, std::string>>{{"ZEF_PATH", tools.path.string()}});
        ASSERT_EQ(korva->accept().size(), 12u) << engine->err();
        korva->newSession(1, htonl(INADDR_LOOPBACK));
        ASSERT_TRUE(korva->sync());
    }
    void TearDown() override {
        korva->quit();
        EXPECT_EQ(engine->wait(), 0) << engine->err();
    }
    std::unique_ptr<FakeApp> attach() {
        auto app = std::make_unique<FakeApp>();
        app->attach();
        EXPECT_TRUE(korva->sync());
        EXPECT_TRUE(korva->sync());
        app->take(2);  // ADD 0, LOCAL 0
        return app;
    }
    // What an application was told since, until nothing more comes for a moment.
    static std::vector<std::string> told(FakeApp& app) { return app.take(10, 300ms); }

    TempDir tools;
    std::optional<FakeKorva> korva;
    std::optional<Process> engine;
};

TEST_F(EngineSwitch, StartGoesToEveryToolAndToThoseAttachingWhileOnStopWhenOff) {
    auto before = attach();
    EXPECT_EQ(told(*before), std::vector<std::string>{});
    korva->send(1, {0x40, 1});
    ASSERT_TRUE(korva->sync());
    EXPECT_EQ(told(*before), std::vector<std::string>{"TAG 24"});
    // Asked again while on: nothing more.
    korva->send(1, {0x40, 1});
    ASSERT_TRUE(korva->sync());
    EXPECT_EQ(told(*before), std::vector<std::string>{});
    auto later = std::make_unique<FakeApp>();
    later->attach();
    EXPECT_EQ(later->take(3), (std::vector<std::string>{"ADD 0", "LOCAL 0", "TAG 24"}));
    korva->send(1, {0x40, 0});
    ASSERT_TRUE(korva->sync());
    EXPECT_EQ(told(*before), std::vector<std::string>{"TAG 25"});
    EXPECT_EQ(told(*later), std::vector<std::string>{"TAG 25"});
    korva->send(1, {0x40, 0});
    ASSERT_TRUE(korva->sync());
    EXPECT_EQ(told(*before), std::vector<std::string>{});
    // Off again: a tool attaching now gets no START.
    auto last = std::make_unique<FakeApp>();
    last->attach();
    EXPECT_EQ(last->take(2), (std::vector<std::string>{"ADD 0", "LOCAL 0"}));
    ASSERT_TRUE(korva->sync());
    EXPECT_EQ(told(*last), std::vector<std::string>{});
}

TEST_F(EngineSwitch, OtherValuesAndShortEventsSwitchNothing) {
    auto app = attach();
    const Bytes events[] = {{0x40}, {0x40, 2}, {0x40, 0xFF}, {0x41, 1}};
    for (const Bytes& e : events) korva->send(1, e);
    ASSERT_TRUE(korva->sync());
    EXPECT_EQ(told(*app), std::vector<std::string>{});
    EXPECT_NE(engine->err().find("Engine: Korva event 0x40 too short, ignored"), std::string::npos);
}

// rqrecord attached to the engine of a host on a LAN, which tells it the members' addresses.
TEST(RecorderAttached, TheIndexGivesAMemberTheAddressItHadWhenFirstHeard) {
    enterFreshNetns();
    Lan lan(1);
    const uint32_t first = ipv4("10.30.0.2"), second = ipv4("10.30.0.3"), third = ipv4("10.30.0.4");
    TempDir tools, out;
    std::optional<FakeKorva> korva;
    std::optional<Process> engine;
    std::unique_ptr<Process> recorder;
    Fd s;
    {
        InNamespace in(lan.ns(0));
        korva.emplace();
        engine.emplace(
            ENGINE_PATH, std::vector<std::string>{"1", "2", "3", std::to_string(korva->port())},
            std::vector<std::pair<std::string, std::string>>{{"ZEF_PATH", tools.path.string()}});
        ASSERT_EQ(korva->accept().size(), 12u) << engine->err();
        korva->newSession(1, Lan::address(0));
        korva->newPart(first);  // member 1
        ASSERT_TRUE(korva->sync());
        recorder = launch(RQRECORD_PATH, {out.path.string()});
        s.reset(socket(AF_INET, SOCK_DGRAM, 0));
    }
    // The handle's address as the index gives it, once the recorder has heard the member.
    auto indexed = [&](int handle) -> std::string {
        auto index = parseIndex(slurp(out.path / "index.txt"));
        if (!index || !index->members.count(handle) || !index->members[handle].address) return "";
        in_addr a{};
        a.s_addr = index->members[handle].address;
        return inet_ntoa(a);
    };
    uint16_t seq = 0;
    ASSERT_TRUE(eventually([&] {
        sendDatagram(s.get(), htonl(INADDR_LOOPBACK), 55555, pcm(seq++, 1, 1));
        std::this_thread::sleep_for(100ms);
        return indexed(1) == "10.30.0.2";
    })) << recorder->out()
        << recorder->err() << slurp(out.path / "index.txt");
    // Member 1 leaves and another host gets its handle; a third member joins after it.
    korva->deletePart(first);
    korva->newPart(second);
    korva->newPart(third);
    ASSERT_TRUE(korva->sync());
    ASSERT_TRUE(eventually([&] {
        sendDatagram(s.get(), htonl(INADDR_LOOPBACK), 55555, pcm(seq++, 1, 1));
        sendDatagram(s.get(), htonl(INADDR_LOOPBACK), 55555, pcm(seq, 2, 2));
        std::this_thread::sleep_for(100ms);
        return indexed(2) == "10.30.0.4";
    })) << recorder->err()
        << indexed(2);
    std::this_thread::sleep_for(1500ms);  // the index is written again
    recorder->signal(SIGTERM);
    ASSERT_EQ(recorder->wait(30s), 0) << recorder->err();
    EXPECT_EQ(indexed(1), "10.30.0.2");
    EXPECT_NE(slurp(out.path / "index.txt").find(" address_when_first_heard "), std::string::npos);
    korva->quit();
    EXPECT_EQ(engine->wait(), 0) << engine->err();
}

// ---------------------------------------------------------------------------------------------
// rqrecord fed by hand

std::vector<int16_t> samplesOf(const fs::path& p) {
    WavData w = readWav(p.string());
    EXPECT_TRUE(w.error.empty()) << p << ": " << w.error;
    EXPECT_EQ(w.rate, 8000) << p;
    return w.samples;
}

// The datagrams a capture file holds, in order (behind each record's made-up IPv4 and UDP
// headers).
std::vector<Bytes> captured(const fs::path& p) {
    const std::string file = slurp(p);
    std::vector<Bytes> found;
    for (std::size_t at = 24; at + 16 <= file.size();) {
        const auto* r = reinterpret_cast<const uint8_t*>(file.data() + at);
        const std::size_t length = std::size_t(r[8] | r[9] << 8 | r[10] << 16);
        if (length < 28 || at + 16 + length > file.size()) break;
        found.emplace_back(r + 16 + 28, r + 16 + length);
        at += 16 + length;
    }
    return found;
}

// The number the recorder's summary gives before `what` ("12 late": counted(out, "late")); -1
// when it says no such thing.
long counted(const std::string& summary, const std::string& what) {
    const std::size_t at = summary.find(" " + what);
    if (at == std::string::npos) return -1;
    std::size_t digits = at;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(summary[digits - 1]))) --digits;
    return digits == at ? -1 : std::stol(summary.substr(digits, at - digits));
}

// The frames of sound in a track, each frame's samples all being one value (its number): the
// values of the runs of sound, in order.
std::vector<int16_t> soundFrames(const std::vector<int16_t>& track) {
    std::vector<int16_t> out;
    for (std::size_t i = 0; i < track.size(); ++i)
        if (track[i] != 0 && (i == 0 || track[i - 1] != track[i])) out.push_back(track[i]);
    return out;
}

class RecorderByHand : public ::testing::Test {
  protected:
    void SetUp() override { enterFreshNetns(); }
    std::unique_ptr<Process> start(std::vector<std::pair<std::string, std::string>> env = {}) {
        auto p = launch(RQRECORD_PATH, {out.path.string()}, env);
        EXPECT_TRUE(eventually([&] { return fs::exists(out.path / "index.txt"); })) << p->err();
        return p;
    }
    // Frames of a member the recorder's index counts (it is written every second).
    long framesIndexed(int handle) const {
        auto index = parseIndex(slurp(out.path / "index.txt"));
        return index && index->members.count(handle) ? index->members.at(handle).frames : 0;
    }
    // Waits until the recorder has taken that many frames of a member: it ends on SIGTERM
    // without reading what still waits in its socket, which on a busy machine can be the last
    // frames sent.
    bool taken(int handle, long frames) const {
        return eventually([&] { return framesIndexed(handle) >= frames; });
    }
    // Sends PCM frames numbered from first, one every 100 ms, each frame's samples = its number.
    void talk(int fd, uint32_t handle, uint16_t first, int count) {
        for (int k = 0; k < count; ++k) {
            sendDatagram(fd, htonl(INADDR_LOOPBACK), 55555,
                         pcm(uint16_t(first + k), handle, int16_t(first + k)));
            std::this_thread::sleep_for(100ms);
        }
    }
    std::string listing() const {
        std::string s = "\nin " + out.path.string() + ":";
        for (const auto& e : fs::directory_iterator(out.path))
            s += " " + e.path().filename().string() + " (" +
                 std::to_string(e.is_regular_file() ? e.file_size() : 0) + ")";
        return s + "\nindex:\n" + slurp(out.path / "index.txt");
    }
    TempDir out;
};

TEST_F(RecorderByHand, SurvivesMalformedDatagramsAndRecordsOnlyTheWellFormed) {
    auto recorder = start();
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    const Bytes junk[] = {
        {},
        {0x80},
        Bytes(11, 0xFF),
        Bytes(65507, 0x80),  // the largest UDP datagram, PCM-like with sender 0x80808080
        datagram(PT_PCM, 3, 2, Bytes(100)),
        datagram(PT_ADPCM, 3, 2,
                 [] {
                     Bytes b(403);
                     b[2] = 200;
                     return b;
                 }()),
        datagram(PT_GSM, 3, 2, Bytes(kGsmPayload, 0xFF)),  // no GSM signature: silence
        pcm(4, 25, 7),
        [] {
            auto d = pcm(5, 2, 7);
            d[0] = 0;
            return d;
        }(),
        datagram(PT_STOP, 9, 2, Bytes(5000, 1)),
        datagram(77, 10, 2, Bytes(3, 1)),
    };
    for (int round = 0; round < 3; ++round)
        for (const Bytes& j : junk) sendDatagram(s.get(), htonl(INADDR_LOOPBACK), 55555, j);
    talk(s.get(), 1, 100, 10);
    ASSERT_TRUE(taken(1, 10)) << recorder->err() << listing();
    recorder->signal(SIGTERM);
    ASSERT_EQ(recorder->wait(30s), 0) << recorder->err();
    std::vector<int16_t> said = soundFrames(samplesOf(out.path / "member1.wav"));
    std::vector<int16_t> expected(10);
    std::iota(expected.begin(), expected.end(), int16_t(100));
    EXPECT_EQ(said, expected);
    // Member 2 sent nothing decodable but a GSM frame of silence; its track still spans the time
    // line.
    EXPECT_EQ(samplesOf(out.path / "member2.wav").size(), samplesOf(out.path / "mix.wav").size());
    EXPECT_FALSE(fs::exists(out.path / "member25.wav"));
    EXPECT_NE(recorder->out().find("2 members heard"), std::string::npos) << recorder->out();
    EXPECT_NE(recorder->out().find(" 24 malformed"), std::string::npos) << recorder->out();
}

TEST_F(RecorderByHand, TakesNothingFromAnotherHost) {
    Lan lan(2);
    std::unique_ptr<Process> recorder;
    {
        InNamespace h0(lan.ns(0));
        recorder = start();
    }
    Fd away, home;
    {
        InNamespace h1(lan.ns(1));
        away.reset(socket(AF_INET, SOCK_DGRAM, 0));
    }
    {
        InNamespace h0(lan.ns(0));
        home.reset(socket(AF_INET, SOCK_DGRAM, 0));
    }
    for (uint16_t k = 0; k < 5; ++k) {
        sendDatagram(away.get(), Lan::address(0), 55555, pcm(k, 3, 99));
        // From the host's own address (not loopback): taken.
        sendDatagram(home.get(), Lan::address(0), 55555, pcm(k, 4, int16_t(k + 1)));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(taken(4, 5)) << recorder->err() << listing();
    recorder->signal(SIGTERM);
    ASSERT_EQ(recorder->wait(30s), 0) << recorder->err();
    EXPECT_FALSE(fs::exists(out.path / "member3.wav"));
    EXPECT_EQ(soundFrames(samplesOf(out.path / "member4.wav")),
              (std::vector<int16_t>{1, 2, 3, 4, 5}));
    EXPECT_NE(recorder->out().find("5 from other hosts"), std::string::npos) << recorder->out();
}

TEST_F(RecorderByHand, KilledAndRestartedContinuesTheTimeLineWithSilence) {
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    auto recorder = start();
    talk(s.get(), 0, 1, 10);
    // Written out (2 s behind) and synced.
    EXPECT_TRUE(eventually([&] {
        WavData w = readWav((out.path / "member0.wav").string());
        return w.error.empty() && soundFrames(w.samples).size() >= 5;
    })) << recorder->err()
        << listing();
    recorder->signal(SIGKILL);
    recorder->wait();
    // Whatever a kill leaves is readable.
    EXPECT_GE(soundFrames(samplesOf(out.path / "member0.wav")).size(), 5u)
        << recorder->out() << recorder->err() << listing();
    std::this_thread::sleep_for(2s);  // nobody records this
    recorder = start();
    EXPECT_TRUE(eventually([&] {
        return recorder->out().find("continuing the recording in") != std::string::npos;
    })) << recorder->out()
        << recorder->err();
    const long before = framesIndexed(0);
    talk(s.get(), 0, 11, 10);
    ASSERT_TRUE(taken(0, before + 10)) << recorder->err() << listing();
    recorder->signal(SIGTERM);
    ASSERT_EQ(recorder->wait(30s), 0) << recorder->err();

    std::vector<int16_t> track = samplesOf(out.path / "member0.wav");
    EXPECT_EQ(track.size(), samplesOf(out.path / "mix.wav").size());
    std::vector<int16_t> heard = soundFrames(track);
    // The frames after the kill are all there; of those before it, what was written out.
    ASSERT_GE(heard.size(), 15u);
    EXPECT_EQ(std::vector<int16_t>(heard.end() - 10, heard.end()),
              (std::vector<int16_t>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    // Between the talks lies at least the time nobody recorded, as silence.
    const std::size_t second =
        std::size_t(std::find(track.begin(), track.end(), 11) - track.begin());
    std::size_t lastBefore = second;
    while (lastBefore > 0 && track[lastBefore - 1] == 0) --lastBefore;
    EXPECT_GE(second - lastBefore, std::size_t(2 * 8000));
    // The index counts what both runs heard.
    auto index = parseIndex(slurp(out.path / "index.txt"));
    ASSERT_TRUE(index);
    EXPECT_GE(index->members[0].frames, 15);
    EXPECT_LE(index->members[0].frames, 20);
}

TEST_F(RecorderByHand, AFloodOfJunkLeavesTheCaptureSmallAndTheRecordingWhole) {
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    const auto began = std::chrono::steady_clock::now();
    auto recorder = start();
    // Datagrams no tool sends, 60 KB and more each: not captured.
    for (int k = 0; k < 300; ++k) {
        sendDatagram(
            s.get(), htonl(INADDR_LOOPBACK), 55555,
            k % 2 ? datagram(PT_PCM, uint16_t(k), 2, Bytes(60000, 7)) : Bytes(65507, 0x80));
        std::this_thread::sleep_for(1ms);
    }
    // Well-formed frames, far more in a moment than a conference sends: captured up to the
    // budget.
    for (uint16_t k = 0; k < 400; ++k) {
        sendDatagram(s.get(), htonl(INADDR_LOOPBACK), 55555, pcm(k, 3, 3));
        if (k % 10 == 9) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(1s);  // the budget is a second's again
    talk(s.get(), 1, 100, 10);
    ASSERT_TRUE(taken(1, 10)) << recorder->err() << listing();
    recorder->signal(SIGTERM);
    ASSERT_EQ(recorder->wait(30s), 0) << recorder->err();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::vector<int16_t> expected(10);
    std::iota(expected.begin(), expected.end(), int16_t(100));
    EXPECT_EQ(soundFrames(samplesOf(out.path / "member1.wav")), expected);
    const std::string summary = recorder->out();
    EXPECT_GT(counted(summary, "not captured as no tool's"), 0) << summary;
    EXPECT_GT(counted(summary, "beyond the capture's budget"), 0) << summary;
    EXPECT_LE(double(fs::file_size(out.path / "capture.pcap")),
              24 + double(CaptureBudget().perSecond()) * (seconds + 1))
        << summary;
    long member1 = 0;
    for (const Bytes& d : captured(out.path / "capture.pcap")) {
        ASSERT_LE(d.size(), kRtpHeaderSize + kPcmPayload);
        member1 += get32(&d[8]) == 1;
    }
    EXPECT_EQ(member1, 10) << summary;
}

TEST_F(RecorderByHand, ASealedSessionsCaptureTakesWhatOpensAndEachDatagramOnce) {
    TempDir keys;
    seal::Key key;
    for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = uint8_t(i * 7 + 1);
    const fs::path keyFile = keys.path / "session.key";
    {
        Fd f(open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_EQ(write(f.get(), key.bytes.data(), key.bytes.size()), ssize_t(key.bytes.size()));
    }
    auto sealed = [&](const Bytes& plain) {
        // The recorder without an engine knows no member's address: what opens is what this
        // host's own tool sealed.
        return seal::sealDatagram(key, std::span(plain).first(kRtpHeaderSize),
                                  std::span(plain).subspan(kRtpHeaderSize), ownHostAddress());
    };
    auto recorder = start({{"ZEF_KEY_FILE", keyFile.string()}});
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    for (int k = 0; k < 100; ++k) {
        sendDatagram(s.get(), htonl(INADDR_LOOPBACK), 55555, Bytes(60000, uint8_t(k)));
        sendDatagram(s.get(), htonl(INADDR_LOOPBACK), 55555, pcm(uint16_t(k), 2, 2));
        std::this_thread::sleep_for(1ms);
    }
    std::vector<Bytes> said;
    for (uint16_t k = 0; k < 10; ++k) {
        said.push_back(sealed(pcm(uint16_t(100 + k), 1, int16_t(100 + k))));
        sendDatagram(s.get(), htonl(INADDR_LOOPBACK), 55555, said.back());
        std::this_thread::sleep_for(100ms);
    }
    // The same datagrams again: taken before. A frame of member 3 after them shows in the index
    // once the recorder has read them all.
    for (const Bytes& d : said) sendDatagram(s.get(), htonl(INADDR_LOOPBACK), 55555, d);
    const Bytes last = sealed(pcm(200, 3, 3));
    sendDatagram(s.get(), htonl(INADDR_LOOPBACK), 55555, last);
    ASSERT_TRUE(taken(3, 1)) << recorder->err() << listing();
    recorder->signal(SIGTERM);
    ASSERT_EQ(recorder->wait(30s), 0) << recorder->err();

    const std::string summary = recorder->out();
    std::vector<int16_t> expected(10);
    std::iota(expected.begin(), expected.end(), int16_t(100));
    EXPECT_EQ(soundFrames(samplesOf(out.path / "member1.wav")), expected);
    EXPECT_FALSE(fs::exists(out.path / "member2.wav"));
    EXPECT_EQ(counted(summary, "taken before"), 10) << summary;
    auto index = parseIndex(slurp(out.path / "index.txt"));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->members[1].frames, 10);
    // The capture: those ten, as they arrived, once, and member 3's frame.
    said.push_back(last);
    const std::vector<Bytes> capture = captured(out.path / "capture.pcap");
    EXPECT_EQ(capture.size(), said.size()) << summary;
    EXPECT_TRUE(capture == said);
}

TEST_F(RecorderByHand, FollowsNoLinkLeftInItsDirectory) {
    struct Case {
        const char* name;   // planted as a link to another file
        bool targetExists;  // that file holds something of value
        bool records;       // the recorder records all the same (else it refuses to start)
    };
    const Case cases[] = {
        {"capture.pcap", true, false},
        {"mix.wav", false, false},
        {"member1.wav", false, true},
        {"index.txt.new", true, true},
    };
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, elsewhere;
        const fs::path target = elsewhere.path / "precious";
        if (c.targetExists) {
            std::ofstream(target) << "precious\n";
        }
        fs::create_symlink(target, dir.path / c.name);
        auto recorder = launch(RQRECORD_PATH, {dir.path.string()});
        if (c.records) {
            ASSERT_TRUE(eventually([&] { return fs::exists(dir.path / "index.txt"); }))
                << recorder->err();
            talk(s.get(), 1, 1, 3);
            recorder->signal(SIGTERM);
            EXPECT_EQ(recorder->wait(30s), 0) << recorder->err();
            EXPECT_FALSE(fs::is_symlink(dir.path / "index.txt"));
            EXPECT_TRUE(parseIndex(slurp(dir.path / "index.txt")));
        } else {
            EXPECT_EQ(recorder->wait(30s), 1) << recorder->out() << recorder->err();
            EXPECT_NE(recorder->err().find(std::string("rqrecord: cannot ")), std::string::npos)
                << recorder->err();
        }
        if (c.targetExists)
            EXPECT_EQ(slurp(target), "precious\n");
        else
            EXPECT_FALSE(fs::exists(target));
    }
}

TEST(RecorderCommandLine, HelpVersionAndUsage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a piece of standard output
        std::string err;  // the problem named on standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: rqrecord DIR", ""},
        {{"--version"}, 0, "rqrecord (rqconf) ", ""},
        {{}, 2, "", "rqrecord: the directory to record into is missing\n"},
        {{"a", "b"}, 2, "", "rqrecord: one directory only: b is one too many\n"},
        {{"--bogus"}, 2, "", "rqrecord: unknown option --bogus\n"},
        {{""}, 2, "", "rqrecord: the directory to record into is empty\n"},
    };
    for (const Case& c : cases) {
        Process p(RQRECORD_PATH, c.args);
        EXPECT_EQ(p.wait(), c.status) << p.out() << p.err();
        EXPECT_NE(p.out().find(c.out), std::string::npos) << p.out();
        if (c.status == 2) {
            EXPECT_EQ(p.err(), c.err + "Try 'rqrecord --help' for more.\n");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Conferences recorded through korva

struct Codec {
    std::string name, mnemonic;
};
const Codec kGsm{"GSM", "g"}, kAdpcm{"ADPCM", "a"}, kPcm{"PCM", "p"};

// A host of the conference: its microphone, screen, tool window, and korva with commands typed
// through a pipe.
struct Host {
    TempDir dir;
    std::vector<int16_t> said;
    std::unique_ptr<VirtualScreen> screen;
    std::unique_ptr<Process> korva;
    Fd commands;
    ToolWindow window;

    void type(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(write(commands.get(), text.data(), text.size()), ssize_t(text.size()));
    }
    bool says(const std::string& text) const {
        return korva->out().find(text) != std::string::npos ||
               korva->err().find(text) != std::string::npos;
    }
    void leave() {
        if (korva->running()) korva->signal(SIGTERM);
        EXPECT_EQ(korva->wait(30s), 0) << korva->out() << korva->err();
    }
};

// The parts of a track that lie between silences of at least minSilence samples.
struct Part {
    std::size_t begin, end;
};
std::vector<Part> parts(const std::vector<int16_t>& track, std::size_t minSilence) {
    std::vector<Part> found;
    std::size_t i = 0;
    while (i < track.size()) {
        while (i < track.size() && track[i] == 0) ++i;
        if (i == track.size()) break;
        Part p{i, i};
        std::size_t zeros = 0;
        for (; i < track.size() && zeros < minSilence; ++i) {
            zeros = track[i] == 0 ? zeros + 1 : 0;
            if (track[i] != 0) p.end = i + 1;
        }
        found.push_back(p);
    }
    return found;
}

class RecordedConference : public ::testing::Test {
  protected:
    void SetUp() override {
        enterFreshNetns();
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_symlink(RQRECORD_PATH, install.dir.path / "rqrecord");
    }

    // Starts host k (opening the session when k is 0) with a microphone of `seconds` of speech;
    // extra arguments go to its korva. The session is open unless sealed.
    Host& join(int k, int seconds, std::vector<std::string> extra = {}, bool sealed = false) {
        auto h = std::make_unique<Host>();
        h->said = speechLike(std::size_t(seconds) * 8000, 200 + unsigned(k), 0.15);
        writeWav((h->dir.path / "microphone.wav").string(), 8000, 1, h->said);
        h->screen = std::make_unique<VirtualScreen>();
        fs::path fifo = h->dir.path / "commands";
        if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        h->commands.reset(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" <\"$FIFO\"", KORVA_PATH};
        if (!sealed) args.push_back("--open");
        if (k > 0) args.insert(args.end(), {"--join", Lan::dotted(0)});
        args.insert(args.end(), extra.begin(), extra.end());
        {
            InNamespace in(lan->ns(k));
            std::vector<std::pair<std::string, std::string>> env = {
                {"ZEF_PATH", install.dir.path.string()},
                {"FIFO", fifo.string()},
                {"ZEF_AUDIO", "file:" + h->dir.path.string()},
                {"DISPLAY", h->screen->name()}};
            if (sealed) env.emplace_back("KORVA_CODE", kCode);
            h->korva = launch("/bin/sh", args, env, "TERM");
        }
        try {
            h->window = waitForToolWindow(*h->screen);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string(e.what()) + " on host " + std::to_string(k) +
                                     ":\n" + h->korva->out() + h->korva->err());
        }
        hosts.push_back(std::move(h));
        return *hosts.back();
    }
    void talk(Host& h, const Codec& codec) {
        ASSERT_TRUE(chooseCodec(*h.screen, h.window, codec.mnemonic)) << h.korva->err();
        h.screen->click(h.window.start);
    }
    // Whole frames of sound recorded so far for a member.
    std::size_t recorded(int handle) {
        fs::path p = record.path / ("member" + std::to_string(handle) + ".wav");
        if (!fs::exists(p)) return 0;
        return withoutSilence(readWav(p.string()).samples, 160).size() / media::kFrameSamples;
    }
    HeardQuality quality(int handle) {
        return compareHeard(hosts[std::size_t(handle)]->said,
                            samplesOf(record.path / ("member" + std::to_string(handle) + ".wav")));
    }
    void leaveAll() {
        for (std::size_t k = hosts.size(); k-- > 0;) hosts[k]->leave();
    }

    std::optional<Lan> lan;
    Installation install{ENGINE_PATH, RQAUDIO_PATH};
    TempDir record;
    std::vector<std::unique_ptr<Host>> hosts;
};

TEST_F(RecordedConference, ThreeHostsRecordedOnOneEachMemberAsItsMicrophoneSaid) {
    lan.emplace(3);
    const Codec codecs[] = {kPcm, kAdpcm, kGsm};  // the recording host's own voice in PCM
    join(0, 10, {"--record", record.path.string()});
    join(1, 10);
    join(2, 10);
    ASSERT_TRUE(eventually([&] { return hosts[0]->says("korva: recording started: "); }))
        << hosts[0]->korva->out() << hosts[0]->korva->err();
    for (int k = 0; k < 3; ++k) talk(*hosts[std::size_t(k)], codecs[k]);
    std::this_thread::sleep_for(8s);
    leaveAll();

    Host& h0 = *hosts[0];
    EXPECT_TRUE(h0.says("korva: recording stopped after ")) << h0.korva->out() << h0.korva->err();
    EXPECT_TRUE(h0.says(", 3 members recorded in " + record.path.string())) << h0.korva->out();
    EXPECT_TRUE(h0.says("rqrecord: recording into " + record.path.string())) << h0.korva->out();

    std::vector<int16_t> mix = samplesOf(record.path / "mix.wav");
    std::vector<std::vector<int16_t>> tracks;
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE(codecs[s].name + " from host " + std::to_string(s));
        tracks.push_back(samplesOf(record.path / ("member" + std::to_string(s) + ".wav")));
        EXPECT_EQ(tracks.back().size(), mix.size());
        HeardQuality q = quality(s);
        RecordProperty(
            "recorded_" + std::to_string(s),
            std::to_string(q.snrDb) + " dB, correlation " + std::to_string(q.correlation));
        EXPECT_GE(q.frames, 30u);
        EXPECT_EQ(q.skipped, 0u) << h0.korva->out();  // its summary counts late frames
        if (codecs[s].name == "PCM")
            EXPECT_EQ(q.exactFrames, q.frames);
        else if (codecs[s].name == "ADPCM")
            EXPECT_GT(q.snrDb, kMinAdpcmSnrDb);
        else
            EXPECT_GT(q.correlation, kMinGsmCorrelation);
    }
    // The mix is what the three said together.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < mix.size(); ++i)
        differ += mix[i] != std::clamp(tracks[0][i] + tracks[1][i] + tracks[2][i], -32768, 32767);
    EXPECT_EQ(differ, 0u);

    auto index = parseIndex(slurp(record.path / "index.txt"));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->members.size(), 3u);
    for (int s = 0; s < 3; ++s) {
        in_addr a{};
        a.s_addr = index->members[s].address;
        EXPECT_EQ(std::string(inet_ntoa(a)), Lan::dotted(s));
        EXPECT_GE(index->members[s].frames, 30);
        EXPECT_LT(index->members[s].first, index->members[s].last);
    }

    // The capture as tshark reads it: RTP from every member, each in its codec's payload type.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
    auto tshark = launch("/usr/bin/tshark", {"-r", (record.path / "capture.pcap").string(), "-d",
                                             "udp.port==55555,rtp", "-T", "fields", "-e",
                                             "rtp.ssrc", "-e", "rtp.p_type"});
    ASSERT_EQ(tshark->wait(60s), 0) << tshark->err();
    std::map<std::string, int> seen;
    std::istringstream lines(tshark->out());
    for (std::string l; std::getline(lines, l);) ++seen[l];
    EXPECT_GE((seen["0x00000000\t15"]), 30) << tshark->out().substr(0, 500);
    EXPECT_GE((seen["0x00000001\t13"]), 30);
    EXPECT_GE((seen["0x00000002\t14"]), 30);
}

TEST_F(RecordedConference, RecordOffAndOnAgainLeavesTheGapSilentAndKilledRecorderIsSaid) {
    lan.emplace(2);
    Host& h0 = join(0, 30);
    join(1, 30);
    talk(*hosts[0], kPcm);
    talk(*hosts[1], kPcm);
    h0.type("record on " + record.path.string());
    ASSERT_TRUE(eventually([&] { return recorded(1) >= 15 && recorded(0) >= 15; }))
        << h0.korva->out() << h0.korva->err();
    h0.type("record off");
    ASSERT_TRUE(eventually([&] { return h0.says("korva: recording stopped after "); }))
        << h0.korva->out() << h0.korva->err();
    EXPECT_TRUE(h0.says(", 2 members recorded in " + record.path.string())) << h0.korva->out();
    std::this_thread::sleep_for(3s);
    h0.type("record on");  // the directory used last
    ASSERT_TRUE(eventually([&] { return h0.says("rqrecord: continuing the recording in"); }))
        << h0.korva->out() << h0.korva->err();
    std::size_t before = recorded(1);
    ASSERT_TRUE(eventually([&] { return recorded(1) >= before + 15; }))
        << h0.korva->out() << h0.korva->err();
    // A recorder that dies is said, and recording is off until it is switched on again.
    pid_t rq = -1;
    for (pid_t c : h0.korva->children())
        if (slurp("/proc/" + std::to_string(c) + "/comm").starts_with("rqrecord")) rq = c;
    ASSERT_GT(rq, 0);
    kill(rq, SIGKILL);
    ASSERT_TRUE(eventually([&] { return h0.says("korva: the recorder ended with status 137"); }))
        << h0.korva->err();
    h0.type("record on");
    ASSERT_TRUE(eventually([&] {
        return h0.korva->out().rfind("rqrecord: continuing") >
               h0.korva->out().find("rqrecord: continuing");
    })) << h0.korva->out()
        << h0.korva->err();
    before = recorded(0);
    ASSERT_TRUE(eventually([&] { return recorded(0) >= before + 10; }))
        << h0.korva->out() << h0.korva->err();
    leaveAll();

    // Each part recorded between the switches is the microphone's audio, sample for sample; the
    // microphone went on while recording was off, and the time line holds that gap as silence.
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE("member " + std::to_string(s));
        std::vector<int16_t> track =
            samplesOf(record.path / ("member" + std::to_string(s) + ".wav"));
        const std::vector<Part> found = parts(track, 8000);
        ASSERT_GE(found.size(), 2u);
        std::size_t frames = 0;
        long gapInMicrophone = 0, previousEnd = -1;
        for (const Part& p : found) {
            HeardQuality q = compareHeard(hosts[std::size_t(s)]->said,
                                          std::span(track).subspan(p.begin, p.end - p.begin));
            EXPECT_EQ(q.exactFrames, q.frames) << "part at " << p.begin;
            frames += q.frames;
            if (previousEnd >= 0)
                gapInMicrophone = std::max(gapInMicrophone, q.firstOffset - previousEnd);
            previousEnd = q.firstOffset + long((q.frames + q.skipped) * media::kFrameSamples);
        }
        EXPECT_GE(frames, 40u);
        EXPECT_GE(gapInMicrophone, long(2.5 * 8000));
        std::size_t longest = 0;
        for (std::size_t k = 1; k < found.size(); ++k)
            longest = std::max(longest, found[k].begin - found[k - 1].end);
        EXPECT_GE(longest, std::size_t(2.5 * 8000));
    }
}

TEST_F(RecordedConference, TheRecorderEndsWithKorvaHoweverKorvaEnds) {
    lan.emplace(1);
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        std::unique_ptr<Process> korva;
        {
            InNamespace in(lan->ns(0));
            korva = launch(KORVA_PATH, {"--open", "--record", dir.path.string()},
                           {{"ZEF_PATH", install.dir.path.string()}}, "TERM");
        }
        pid_t recorder = -1;
        ASSERT_TRUE(eventually([&] {
            for (pid_t c : korva->children())
                if (slurp("/proc/" + std::to_string(c) + "/comm").starts_with("rqrecord"))
                    recorder = c;
            return recorder > 0 && fs::exists(dir.path / "index.txt");
        })) << korva->out()
            << korva->err();
        korva->signal(signal);
        korva->wait(30s);
        EXPECT_TRUE(eventually([&] { return ended(recorder); })) << korva->out() << korva->err();
        waitpid(recorder, nullptr, WNOHANG);
        EXPECT_EQ(readWav((dir.path / "mix.wav").string()).rate, 8000);
        if (signal == SIGTERM) {
            EXPECT_NE(korva->out().find("korva: recording stopped after "), std::string::npos)
                << korva->out() << korva->err();
        }
    }
}

TEST_F(RecordedConference, ASealedSessionIsRecordedWithTheSessionKeyAndCapturedSealed) {
    lan.emplace(2);
    join(0, 10, {"--record", record.path.string()}, true);
    join(1, 10, {}, true);
    for (auto& h : hosts) talk(*h, kPcm);
    std::this_thread::sleep_for(6s);
    leaveAll();
    EXPECT_TRUE(hosts[0]->says(", 2 members recorded in ")) << hosts[0]->korva->out();
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE("member " + std::to_string(s));
        HeardQuality q = quality(s);
        EXPECT_GE(q.frames, 30u);
        EXPECT_EQ(q.exactFrames, q.frames);
    }
    // The capture holds the datagrams as they came: sealed, 40 bytes longer than plain ones.
    std::string capture = slurp(record.path / "capture.pcap");
    std::size_t sealedFrames = 0;
    for (std::size_t at = 24; at + 16 <= capture.size();) {
        const auto* r = reinterpret_cast<const uint8_t*>(capture.data() + at);
        const std::size_t length = std::size_t(r[8] | r[9] << 8 | r[10] << 16);
        sealedFrames += length == 28 + kRtpHeaderSize + kPcmPayload + 40;
        EXPECT_NE(length, 28 + kRtpHeaderSize + kPcmPayload);
        at += 16 + length;
    }
    EXPECT_GE(sealedFrames, 60u);
}

}  // namespace
