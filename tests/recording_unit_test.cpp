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
#include "common/event.h"
#include "korva/korva_record.h"
#include "lib/database.h"
#include "lib/rtp.h"
#include "lib/seal.h"
#include "lib/wire.h"
#include "recorder/intake.h"
#include "recorder/recording.h"
#include "tests/harness.h"
#include "tests/recorded_datagrams.h"
#include "tests/signals.h"

using namespace harness;
using namespace recording;

namespace {

using framework::recordEvent;
using korva::parseRecordCommand;
using korva::RecordCommand;
using korva::takeRecordOption;
using recording::Datagram;

using namespace recording_test;

// The time line as an Output keeps it, in memory.
struct Tracks : Output {
    // Samples each member's track received, keyed by member handle, appended in the order the
    // Timeline hands them out; a handle appears only once its first samples arrive.
    std::map<int, std::vector<int16_t>> members;
    // The mixed track, appended in the same way; the tests compare its length with each member's.
    std::vector<int16_t> mix;
    void memberSamples(int h, std::span<const int16_t> s) override {
        // operator[] creates the member's vector on its first call, so `members.count(h)` shows
        // whether the Timeline ever wrote that member.
        members[h].insert(members[h].end(), s.begin(), s.end());
    }
    void mixSamples(std::span<const int16_t> s) override {
        mix.insert(mix.end(), s.begin(), s.end());
    }

    // The value of each 100 ms frame of a member's track from position from on ("." for
    // silence, else the sample value of the frame's first sample).
    std::string frames(int h, int64_t from = 0) const {
        // Example: three silent frames followed by a frame whose samples are 1 give "...1"; a
        // value such as 10000 takes five characters, so ".10000." is three frames.
        std::string s;
        // at() throws for a member that never got samples, so callers check `members.count` first.
        const auto& t = members.at(h);
        // Steps a whole frame at a time and stops before a partial trailing frame, which is left
        // out of the string.
        for (std::size_t at = std::size_t(from); at + media::kFrameSamples <= t.size();
             at += media::kFrameSamples)
            s += t[at] == 0 ? "." : std::to_string(t[at]);
        return s;
    }
};

// ---------------------------------------------------------------------------------------------
// Datagrams

TEST(RecordedDatagram, KindsAndRefusals) {
    // An all-zero ADPCM payload counts as valid audio; badStep differs only in byte 2, which the
    // case below names the step index and sets to 89.
    Bytes adpcm = Bytes(std::size_t(kAdpcmPayload), 0);
    Bytes badStep = adpcm;
    badStep[2] = 89;
    struct Case {
        const char* what;
        Bytes bytes;
        Datagram::Kind kind;
    };
    // readDatagram accepts a PCM payload longer than a frame as Audio ("PCM with bytes beyond"),
    // while plausibleDatagram in the capture test refuses it, so the two checks differ on length.
    const Case cases[] = {
        {"empty", {}, Datagram::Malformed},
        {"eleven bytes", Bytes(11, 0x80), Datagram::Malformed},
        {"version 1",
         [] {
             auto d = pcm(0, 1, 5);
             // 0x40 puts 1 in the top two bits, the RTP version field, which the case expects to
             // be refused.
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
             // Sets the top bit of the second byte, the RTP marker bit, which must not change the
             // kind.
             d[1] |= 0x80;
             return d;
         }(),
         Datagram::Audio},
        {"STOP", datagram(PT_STOP, 0, 1, {}), Datagram::Stop},
        {"type 20", datagram(20, 0, 1, {1, 2}), Datagram::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is decoded independently; only the kind is compared, not the payload or codec.
        EXPECT_EQ(readDatagram(c.bytes).kind, c.kind);
    }
}

TEST(RecordedDatagram, FramesDecodeAsTheToolDecodesThem) {
    std::vector<int16_t> said = speechLike(media::kFrameSamples, 7);
    Bytes pcmBytes = Bytes(std::size_t(kPcmPayload));
    Bytes adpcmBytes = Bytes(std::size_t(kAdpcmPayload));
    EncodePCM(said.data(), pcmBytes.data());
    // The encoder starts mid-stream, with a nonzero previous value and step index, rather than
    // from a zero state.
    AdpcmState sender;
    sender.prevValue = 1234;
    sender.stepIndex = 40;
    // EncodeADPCM takes `sender` and may change it, so the state before encoding is copied first;
    // the reference decode starts from this copy.
    AdpcmState copy = sender;
    EncodeADPCM(said.data(), adpcmBytes.data(), sender);
    std::vector<int16_t> expected(media::kFrameSamples);
    // The reference decode skips the payload's first three bytes. The recorder decodes with a
    // fresh StreamState, so matching `expected` shows each frame carries its own starting state.
    adpcm_decoder(adpcmBytes.data() + 3, expected.data(), media::kFrameSamples, copy);

    StreamState decoder;
    Frame out{};
    // The same StreamState and Frame are reused for every call; the returned span points into
    // `out`, so each decode replaces the previous result.
    auto decode = [&](const Bytes& d) {
        const Datagram r = readDatagram(d);
        return decodeFrame(*r.codec, r.payload, decoder, out);
    };
    std::span<int16_t> heard = decode(datagram(PT_PCM, 0, 0, pcmBytes));
    ASSERT_EQ(heard.size(), std::size_t(media::kFrameSamples));
    // PCM must round-trip exactly, sample for sample.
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
    // May be fractional; play() scales it by kFrameSamples, so 4.3 becomes 4.3 × kFrameSamples
    // samples, truncated to int64.
    double at;  // frames since the recording began
    Bytes bytes;
};

// Replays arrivals through a fresh Timeline and returns what it wrote; counts are copied out only
// after finish().
Tracks play(const std::vector<Arrival>& arrivals, Counts* counts = nullptr) {
    Tracks t;
    Timeline line(t);
    for (const Arrival& a : arrivals) {
        const int64_t now = int64_t(a.at * media::kFrameSamples);
        // Commits before taking, so every place older than the playout delay is already written
        // out. A datagram arriving later than kDelay after its place therefore finds it written
        // and is counted late rather than placed.
        line.commit(now - kDelay);
        line.take(a.bytes, now);
    }
    // finish() writes out whatever is still held back, so the last frames reach the tracks.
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
    // Frame strings start at position 0 of the time line. A member first heard at frame 3
    // therefore begins with three silent frames ("...").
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
    // Only member 1's track is checked; in the last case, member 2's frame and the malformed
    // datagrams must leave it unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tracks t = play(c.arrivals);
        // ASSERT rather than EXPECT, because frames() would throw for a missing member.
        ASSERT_TRUE(t.members.count(1));
        EXPECT_EQ(t.frames(1), c.frames);
    }
}

TEST(Timeline, AFrameLaterThanTheDelayIsDroppedAndCounted) {
    Counts counts;
    // Numbers 10, 11 and 13 arrive on time; 12 comes long after its place between 11 and 13 was
    // committed.
    Tracks t = play({{1, pcm(10, 1, 1)},
                     {2, pcm(11, 1, 2)},
                     {4, pcm(13, 1, 4)},
                     {26, pcm(12, 1, 3)}},  // 0.2 s after its place was written
                    &counts);
    EXPECT_EQ(t.frames(1), ".12.4.");  // the time line runs on to the last arrival's
    // The late frame is counted once as late and is still counted among the four audio datagrams.
    EXPECT_EQ(counts.late, 1);
    EXPECT_EQ(counts.audio, 4);
}

TEST(Timeline, EveryTrackSpansTheWholeTimeLineAndTheMixIsTheirSum) {
    // Member 0 sends numbers 0, 1 and 2; member 3 sends one frame of 10000 at frame 1 and a STOP
    // at frame 9.
    Tracks t = play({{0, pcm(0, 0, 30000)},
                     {1, pcm(1, 0, 30000)},
                     {1, pcm(7, 3, 10000)},  // first heard at frame 1, and the sum clips
                     {5, pcm(2, 0, -100)},   // the next number: placed beside the one before
                     {9, datagram(PT_STOP, 8, 3, {})}});
    ASSERT_EQ(t.members.size(), 2u);
    // Every member's track, including one first heard partway through, must be exactly as long as
    // the mix.
    EXPECT_EQ(t.members[0].size(), t.mix.size());
    EXPECT_EQ(t.members[3].size(), t.mix.size());
    EXPECT_EQ(t.frames(3), ".10000.");
    for (std::size_t i = 0; i < t.mix.size(); ++i)
        ASSERT_EQ(t.mix[i], std::clamp(t.members[0][i] + t.members[3][i], -32768, 32767)) << i;
    // Frame 1's first sample: 30000 + 10000 = 40000, clipped to 32767.
    EXPECT_EQ(t.mix[media::kFrameSamples], 32767);
}

TEST(Timeline, AResumedRecordingFillsItsTracksWithSilenceUpToTheLongest) {
    Tracks t;
    // The preloaded tracks have uneven lengths: member 0 five frames, member 4 two frames, and the
    // mix four.
    t.members[0].assign(5 * media::kFrameSamples, 1);
    t.members[4].assign(2 * media::kFrameSamples, 2);
    t.mix.assign(4 * media::kFrameSamples, 3);
    Timeline line(t);
    line.resume({{0, 5 * media::kFrameSamples}, {4, 2 * media::kFrameSamples}},
                4 * media::kFrameSamples);
    // The resumed time line starts at the longest track, five frames, even though the mix held
    // only four.
    EXPECT_EQ(line.written(), 5 * media::kFrameSamples);
    // Member 4 speaks again once the time line has gone on: silence in between.
    line.commit(7 * media::kFrameSamples);
    // Taken at frame 8 after committing up to frame 7: member 4's track gets silence for frames 2
    // to 7 and its new frame at 8.
    line.take(pcm(3, 4, 9), 8 * media::kFrameSamples);
    line.finish();
    EXPECT_EQ(t.frames(4), "22......9");
    EXPECT_EQ(t.frames(0), "11111....");
    // The mix is padded along with the tracks, so all end equal at nine frames.
    EXPECT_EQ(t.mix.size(), t.members[4].size());
}

// ---------------------------------------------------------------------------------------------
// Capture and index

TEST(Capture, RecordsAreRawIpv4WithAValidHeaderChecksum) {
    // The pcap global header is 24 bytes; D4 C3 B2 A1 is the pcap magic number in little-endian
    // order.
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
        // The timestamp is in microseconds. Source and destination are the same host, with
        // different ports.
        Bytes r = pcapRecord(1'700'000'000'123'456, ipv4("10.30.0.1"), 12569, ipv4("10.30.0.1"),
                             55555, d);
        // 16 bytes of record header, 20 of IPv4 and 8 of UDP, then at most kMaxCaptured bytes of
        // the datagram.
        ASSERT_EQ(r.size(), 16 + 28 + c.kept);
        // ts_usec is little-endian at bytes 4 to 7: 1'700'000'000'123'456 µs leaves 123456 µs past
        // the second. Three bytes suffice because 123456 < 2^24.
        EXPECT_EQ(r[4] | r[5] << 8 | r[6] << 16, 123456);  // microseconds
        const uint8_t* ip = r.data() + 16;
        // The IPv4 total length follows the bytes kept, not the original length, so a cut record
        // stays self-consistent.
        EXPECT_EQ(get16(ip + 2), 28 + c.kept);
        // The one's-complement sum over the 20 header bytes, checksum included, folded to 16 bits,
        // is 0xFFFF only when the checksum is right.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += get16(ip + i);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        EXPECT_EQ(sum, 0xFFFFu);
        // IP protocol 17 is UDP; the UDP ports and length (8 + kept) follow at offsets 20, 22 and
        // 24.
        EXPECT_EQ(ip[9], 17);
        EXPECT_EQ(get16(ip + 20), 12569);
        EXPECT_EQ(get16(ip + 22), 55555);
        EXPECT_EQ(get16(ip + 24), 8 + c.kept);
    }
}

TEST(Index, ReadsBackWhatItWroteAndRefusesOtherText) {
    Index index;
    index.startedMs = 1'797'159'392'556;
    // Fields are first and last heard in samples, then frames, then address. The index shows
    // samples divided by 8000 as seconds: 8000 × 12 becomes 12.000.
    index.members[0] = {0, 8000 * 12, 120, ipv4("10.30.0.1")};
    // 4000 and 4800 samples print as 0.500 and 0.600; an address of 0 prints as "-".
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

    // Refused inputs: empty text, the wrong first line, a non-numeric start, handle 20, a first
    // heard after its last, and a row missing its frame count.
    const char* bad[] = {
        "",
        "something else\n",
        "rqrecord index\nstarted x\n",
        "rqrecord index\nstarted 5\nhandle address first_heard_s last_heard_s frames\n20 - 0 1 1\n",
        "rqrecord index\nstarted 5\nhandle address first_heard_s last_heard_s frames\n1 - 2 1 1\n",
        "rqrecord index\nstarted 5\nhandle address first_heard_s last_heard_s frames\n1 - 0 1\n",
    };
    for (const char* b : bad) EXPECT_FALSE(parseIndex(b)) << b;
    // 3725 s is 1 h 2 min 5 s; minutes and seconds take two digits once hours are shown. Under a
    // minute, one decimal is kept: 12.3 s.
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
    // Codec payloads must be exactly a frame long, a STOP must be empty, other types may be at
    // most a PCM frame long, and senders of 20 or more are refused.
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
    // 1000 bytes a second is one byte per millisecond. The budget starts full, and a refused spend
    // takes nothing.
    CaptureBudget budget(1000);
    // Trace: 1000 − 600 = 400; 600 is refused; 200 ms later 400 + 200 = 600 fits, leaving 0; going
    // back to 100 ms adds nothing; by 10000 ms the refill is capped at 1000, which the next spend
    // uses up; one more millisecond adds 1 byte.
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
    // Addresses in network byte order: the recorder's own host, another host, and the loopback
    // source every datagram comes from.
    const uint32_t self = htonl(0x0A000001), other = htonl(0x0A000002);
    const uint32_t from = htonl(0x7F000001);
    seal::Key key;
    key.bytes.fill(7);
    // Splits a plain datagram into its RTP header and payload and seals it with the shared key and
    // the given sender address.
    auto sealed = [&](const Bytes& plain, uint32_t sender) {
        return seal::sealDatagram(key, std::span(plain).first(kRtpHeaderSize),
                                  std::span(plain).subspan(kRtpHeaderSize), sender);
    };
    struct Step {
        const char* what;
        Bytes bytes;
        bool captured;
        long placed;  // datagrams the time line has taken so far
        // Counts are cumulative over the session, so each step repeats the totals before it plus
        // its own change.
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
            // `at` is in samples since the start, 800 per step, and `at / 8` is the same time in
            // milliseconds.
            at += 800;
            const std::size_t before = captured.size();
            intake.take(step.bytes, from, 40000, at, at / 8);
            ASSERT_EQ(captured.size(), before + (step.captured ? 1 : 0));
            if (step.captured) {
                // The capture stamp in µs is (ms × 8 + samples) × 125. At at = 800 this is
                // startedMs × 1000 + 100000, which is 100 ms in. The record holds the bytes as
                // they came, sealed or not.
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
    // All 1000 datagrams arrive at time 0, so the budget never refills during the flood.
    for (int k = 0; k < flood; ++k) intake.take(pcm(uint16_t(k), 3, 5), htonl(0x7F000001), 1, 0, 0);
    EXPECT_GT(intake.counts().overBudget, 0);
    // With no time passing, the capture can keep at most the one second's worth the budget starts
    // with.
    EXPECT_LE(int64_t(bytes), CaptureBudget().perSecond());
    // The budget limits only the capture; every datagram still reaches the time line.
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
    // takeRecordOption removes --record and its value, in either the separate or the `=` form. A
    // missing or empty value, or the option given twice, fails.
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
        // After a failure, neither the directory nor the remaining arguments are checked.
        if (!c.ok) continue;
        EXPECT_EQ(dir, c.dir);
        EXPECT_EQ(args, c.left);
    }
    struct CommandCase {
        const char* line;
        std::optional<RecordCommand::Kind> kind;
        std::string dir;
    };
    // Whitespace is collapsed and trimmed. A line that starts with "record" but has the wrong
    // words is Malformed; a line that does not start with the word "record" gives no command at
    // all.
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
    // The event is two bytes: a fixed first byte, then 1 for on or 0 for off.
    EXPECT_EQ(recordEvent(true), (Bytes{0x40, 1}));
    EXPECT_EQ(recordEvent(false), (Bytes{0x40, 0}));
}

}  // namespace
