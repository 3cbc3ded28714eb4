// Recording with the real programs: the engine's recorder switch, rqrecord on a host of its own
// fed by hand, and conferences recorded on one host through korva with the real engine and RQaudio,
// each member's file compared with that member's microphone the way the conference tests compare
// what a member heard (PCM sample for sample, ADPCM by signal-to-noise ratio, GSM by correlation).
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
#include "lib/host.h"
#include "lib/rtp.h"
#include "lib/seal.h"
#include "lib/wire.h"
#include "recorder/recording.h"
#include "tests/conference.h"
#include "tests/net.h"
#include "tests/recorded_datagrams.h"
#include "tests/signals.h"
#include "tests/virtual_screen.h"  // Xlib last among the project's headers

using namespace harness;
using namespace recording;

namespace {

using recording::Datagram;

constexpr double kMinAdpcmSnrDb = 15;
constexpr const char* kCode = "REC0-RD1N-G4LL-H0ST-S0K3";  // a sealed session's join code
constexpr double kMinGsmCorrelation = 0.75;

using namespace recording_test;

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
