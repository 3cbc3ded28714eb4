// The recorder's core driven directly: datagrams, time line and mix, capture, index, and korva's
// record option and commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/Plugin_procs.h"
#include "audio/adpcm.h"
#include "audio/wav.h"
#include "korva/korva_record.h"
#include "lib/rtp.h"
#include "lib/seal.h"
#include "lib/wire.h"
#include "recorder/recording.h"
#include "tests/harness.h"
#include "tests/recorded_datagrams.h"
#include "tests/signals.h"

using namespace harness;
using namespace recording;

namespace {

using korva::parseRecordCommand;
using korva::RecordCommand;
using korva::recordEvent;
using korva::takeRecordOption;
using recording::Datagram;

using namespace recording_test;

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
        for (std::size_t at = std::size_t(from); at + kFrame <= t.size(); at += kFrame)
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
    std::vector<int16_t> said = speechLike(kFrame, 7);
    Bytes pcmBytes = Bytes(std::size_t(kPcmPayload));
    Bytes adpcmBytes = Bytes(std::size_t(kAdpcmPayload));
    EncodePCM(said.data(), pcmBytes.data());
    AdpcmState sender;
    sender.prevValue = 1234;
    sender.stepIndex = 40;
    AdpcmState copy = sender;
    EncodeADPCM(said.data(), adpcmBytes.data(), sender);
    std::vector<int16_t> expected(kFrame);
    adpcm_decoder(adpcmBytes.data() + 3, expected.data(), kFrame, copy);

    std::unique_ptr<GsmDecoder> gsm;
    Frame out{};
    Bytes d = datagram(PT_PCM, 0, 0, pcmBytes);
    decodeFrame(readDatagram(d), gsm, out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), said.begin()));
    d = datagram(PT_ADPCM, 0, 0, adpcmBytes);
    decodeFrame(readDatagram(d), gsm, out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
    // GSM blocks without the frame signature decode as silence.
    d = datagram(PT_GSM, 0, 0, Bytes(kGsmPayload, 0));
    out.fill(7);
    decodeFrame(readDatagram(d), gsm, out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 0; }));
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
        const int64_t now = int64_t(a.at * kFrame);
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
    EXPECT_EQ(t.mix[kFrame], 32767);
}

TEST(Timeline, AResumedRecordingFillsItsTracksWithSilenceUpToTheLongest) {
    Tracks t;
    t.members[0].assign(5 * kFrame, 1);
    t.members[4].assign(2 * kFrame, 2);
    t.mix.assign(4 * kFrame, 3);
    Timeline line(t);
    line.resume({{0, 5 * kFrame}, {4, 2 * kFrame}}, 4 * kFrame);
    EXPECT_EQ(line.written(), 5 * kFrame);
    // Member 4 speaks again once the time line has gone on: silence in between.
    line.commit(7 * kFrame);
    line.take(pcm(3, 4, 9), 8 * kFrame);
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

}  // namespace
