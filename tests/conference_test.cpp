// Conferences end to end: on every host of a bridge, korva starts the real engine, which starts
// the real RQaudio on a virtual screen of the host's own, with the file back end: its microphone
// plays a speech-like signal of its own and what it plays for each sender lands in that sender's
// speaker file. START is clicked as a person would. What each host played for each sender is then
// compared with what that sender's microphone played.
//
// Thresholds: on these signals, carried frame by frame through the tools and compared frame by
// frame, PCM is sample-exact, IMA ADPCM measures about 20 dB SNR (4 bits per sample; swapped
// nibbles or lost predictor state fall below 0 dB) and GSM 06.10 a correlation of about 0.9 (a
// garbled or misaligned stream falls below 0.3); the tests ask for 15 dB and 0.75.
//
// Datagrams spoofed in a member's name come from that member's host (so the source address is
// the member's own): a flood of frames in one member's name must leave the others heard, and
// STOPs with sequence numbers outside a member's stream must leave that member heard.
//
// Sessions are sealed unless a test holds an open one: an open session's datagrams are the plain
// format byte for byte, a sealed session's open to exactly that under the session key, and in a
// sealed session datagrams captured and altered, replayed, or made by a stranger with a member's
// address never reach the tool's admission.
#include "tests/conference.h"

#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <netpacket/packet.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/Plugin_procs.h"
#include "audio/admission.h"
#include "audio/wav.h"
#include "devtools/audio_quality.h"
#include "lib/rtp.h"
#include "lib/seal.h"
#include "lib/wire.h"
#include "tests/signals.h"
#include "tests/virtual_screen.h"  // Xlib last

using namespace harness;

namespace {

constexpr uint16_t kDataPort = 12567;
constexpr double kMinAdpcmSnrDb = 15;
constexpr double kMinGsmCorrelation = 0.75;

struct Codec {
    std::string name;
    std::string mnemonic;
};
const Codec kGsm{"GSM", "g"}, kAdpcm{"ADPCM", "a"}, kPcm{"PCM", "p"};

// One row of a tool's final reception statistics.
struct Counts {
    long received = -1, lost = -1, late = -1;
};

std::map<int, Counts> statistics(const fs::path& file) {
    std::map<int, Counts> rows;
    std::istringstream lines(slurp(file));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        int handle = 0;
        long lostPercent = 0;
        Counts c;
        if (fields >> handle >> c.received >> c.lost >> lostPercent >> c.late) rows[handle] = c;
    }
    return rows;
}

// What a tool dropped per sender, from the file its quit leaves beside the statistics.
struct Dropped {
    long overBudget = -1, outOfStream = -1, outputFull = -1;
};

std::map<int, Dropped> dropped(const fs::path& file) {
    std::map<int, Dropped> rows;
    std::istringstream lines(slurp(file));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        int handle = 0;
        Dropped d;
        if (fields >> handle >> d.overBudget >> d.outOfStream >> d.outputFull) rows[handle] = d;
    }
    return rows;
}

// Datagrams in a member's name, sent from host `from` (so they carry that host's address) to the
// data port of host `to`, `rate` a second in batches each millisecond, until stopped: GSM frames
// numbered on from 30000, or STOPs with random numbers from 1000 to 64000 (a tool's own start
// at 0 and stay far below in a test's time).
class Spoofer {
  public:
    Spoofer(const Lan& lan, int from, int to, uint32_t handle, int type, int rate) {
        {
            InNamespace host(lan.ns(from));
            socket_ = Fd(socket(AF_INET, SOCK_DGRAM, 0));
        }
        std::vector<uint8_t> d(kRtpHeaderSize + (type == PT_GSM ? kGsmPayload : 0), 0);
        if (type == PT_GSM) {
            std::vector<int16_t> noise = speechLike(media::kFrameSamples, 77);
            gsm_init();
            EncodeGSM(noise.data(), d.data() + kRtpHeaderSize);
            gsm_close();
        }
        d[0] = 0x80;
        d[1] = uint8_t(type);
        put32(&d[8], handle);
        thread_ = std::thread([this, d, type, rate, address = Lan::address(to)]() mutable {
            std::mt19937 rng(kSeed);
            std::uniform_int_distribution<int> far(1000, 64000);
            uint16_t seq = 30000;
            auto start = std::chrono::steady_clock::now();
            while (!stop_) {
                auto elapsed = std::chrono::steady_clock::now() - start;
                long due = long(std::chrono::duration<double>(elapsed).count() * rate);
                for (; sent_ < due; ++sent_) {
                    put16(&d[2], type == PT_STOP ? uint16_t(far(rng)) : seq++);
                    put32(&d[4], getTimeStamp());
                    sendDatagram(socket_.get(), address, kDataPort, d);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~Spoofer() { stop(); }
    Spoofer(const Spoofer&) = delete;

    // Stops sending; the number of datagrams sent.
    long stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return sent_;
    }

  private:
    static constexpr unsigned kSeed = 12567;
    Fd socket_;
    std::atomic<bool> stop_{false};
    long sent_ = 0;
    std::thread thread_;
};

// UDP datagrams as they arrive at a host, seen by a packet socket before any program sees them:
// payloads of the datagrams from one address and source port to the data port, fragments joined.
class Capture {
  public:
    Capture(const Lan& lan, int k) {
        InNamespace host(lan.ns(k));
        fd_ = Fd(socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)));
        int bytes = 8 << 20;
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

    // What has arrived so far from address:port, in order.
    std::vector<std::vector<uint8_t>> take(uint32_t address, uint16_t port) {
        std::vector<std::vector<uint8_t>> found;
        std::vector<uint8_t> packet(70000);
        while (readable(fd_.get(), 0ms)) {
            ssize_t n = recv(fd_.get(), packet.data(), packet.size(), 0);
            if (n < 20) continue;
            const uint8_t* ip = packet.data();
            const std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4, total = get16(ip + 2);
            if (ip[9] != IPPROTO_UDP || total > std::size_t(n) || ihl < 20 || total < ihl) continue;
            uint32_t from;
            std::memcpy(&from, ip + 12, 4);
            if (from != address) continue;
            const uint16_t flags = get16(ip + 6), id = get16(ip + 4);
            const std::size_t offset = std::size_t(flags & 0x1FFF) * 8;
            std::vector<uint8_t>& whole = partial_[id];
            if (whole.size() < offset + total - ihl) whole.resize(offset + total - ihl);
            std::copy(ip + ihl, ip + total, whole.begin() + long(offset));
            got_[id] += total - ihl;
            if (!(flags & 0x2000)) last_[id] = offset + total - ihl;
            if (!last_.count(id) || got_[id] != last_[id]) continue;
            std::vector<uint8_t> udp = std::move(whole);
            partial_.erase(id), got_.erase(id), last_.erase(id);
            if (udp.size() < 8 || get16(&udp[0]) != port || get16(&udp[2]) != kDataPort) continue;
            found.emplace_back(udp.begin() + 8, udp.end());
        }
        return found;
    }

  private:
    Fd fd_;
    std::map<uint16_t, std::vector<uint8_t>> partial_;
    std::map<uint16_t, std::size_t> got_, last_;
};

// The session key file a host's tools are given, from its engine's environment.
std::string keyFileOf(pid_t engine) {
    std::string env = slurp("/proc/" + std::to_string(engine) + "/environ");
    std::size_t at = env.find("ZEF_KEY_FILE=");
    if (at == std::string::npos) throw std::runtime_error("no key file");
    return env.substr(at + 13, env.find('\0', at) - at - 13);
}

seal::Key sessionKeyOf(pid_t engine) {
    std::string error;
    auto key = seal::loadKeyFile(keyFileOf(engine), &error);
    if (!key) throw std::runtime_error(error);
    return *key;
}

// The exit status of a process this one did not start, learnt as its tracer. A tool's engine
// leaves its children to the system to reap (it ignores SIGCHLD): a tool that ends while its
// killed engine is still on its way out is reaped with it, before it could come to this process
// as their subreaper, and its status is gone. A tracer is told of its tracee's end first, whoever
// the parent is.
class ExitWatch {
  public:
    explicit ExitWatch(pid_t pid) : pid_(pid) {
        if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) fail("PTRACE_SEIZE");
    }
    ~ExitWatch() {
        if (status_) return;
        // Stopped, so that it can be let go: a tracee left traced would stop at its next signal.
        ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr);
        int st = 0;
        if (waitpid(pid_, &st, __WALL) == pid_ && WIFSTOPPED(st))
            ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    }
    ExitWatch(const ExitWatch&) = delete;

    // The exit status (128 + signal when killed), or nullopt while it still runs after timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        eventually(
            [&] {
                int st = 0;
                pid_t r = waitpid(pid_, &st, __WALL | WNOHANG);
                if (r != pid_) return r < 0;
                if (WIFEXITED(st))
                    status_ = WEXITSTATUS(st);
                else if (WIFSIGNALED(st))
                    status_ = 128 + WTERMSIG(st);
                else if (WIFSTOPPED(st))  // a signal for the tracee is passed on, a stop ends
                    ptrace(PTRACE_CONT, pid_, nullptr,
                           (st >> 16) == PTRACE_EVENT_STOP ? 0 : WSTOPSIG(st));
                return status_.has_value();
            },
            timeout);
        return status_;
    }

  private:
    pid_t pid_;
    std::optional<int> status_;
};

// A host of the conference: its recording directory, screen, korva and tool window.
struct Member {
    TempDir recording;
    std::vector<int16_t> said;  // what its microphone plays
    std::unique_ptr<VirtualScreen> screen;
    std::unique_ptr<SessionHost> host;
    ToolWindow window;

    // What this host played for the sender with that handle.
    std::vector<int16_t> heard(int handle) const {
        return readWav(recording.path / ("speaker" + std::to_string(handle) + ".wav")).samples;
    }
    HeardQuality quality(const Member& sender, int handle) const {
        return compareHeard(sender.said, heard(handle));
    }
};

class ConferenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        enterFreshNetns();
        // Tools whose engine dies come to this process rather than to the machine's init, and
        // stay in the test's process tree.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    void makeLan(int hosts) {
        lan.emplace(hosts);
        members.resize(std::size_t(hosts));
    }

    // Starts host k in the session (opening it when coordinator is negative) with a microphone
    // playing `seconds` of speech, and waits for its tool's window.
    Member& join(int k, int coordinator, int seconds = 10) {
        auto m = std::make_unique<Member>();
        m->said = speechLike(std::size_t(seconds) * 8000, 100 + unsigned(k), 0.15);
        writeWav((m->recording.path / "microphone.wav").string(), 8000, 1, m->said);
        m->screen = std::make_unique<VirtualScreen>();
        m->host = std::make_unique<SessionHost>(
            *lan, k, install.dir.path, coordinator,
            Environment{{"ZEF_AUDIO", "file:" + m->recording.path.string()},
                        {"DISPLAY", m->screen->name()}},
            korvaOptions);
        try {
            m->window = waitForToolWindow(*m->screen);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string(e.what()) + " on host " + std::to_string(k) +
                                     ":\n" + m->host->korva().out() + m->host->korva().err());
        }
        members[std::size_t(k)] = std::move(m);
        return *members[std::size_t(k)];
    }

    // Picks the codec and clicks START.
    void talk(Member& m, const Codec& codec) {
        ASSERT_TRUE(chooseCodec(*m.screen, m.window, codec.mnemonic));
        m.screen->click(m.window.start);
    }

    // What host k's korva, engine and tool said so far.
    std::string said(int k) const {
        const Member* m = members[std::size_t(k)].get();
        if (!m) return "host " + std::to_string(k) + " has not joined\n";
        return "host " + std::to_string(k) + " said:\n" + m->host->korva().out() +
               m->host->korva().err();
    }

    // Whole frames of sound host r has played so far for the sender with that handle.
    std::size_t framesHeard(int r, int handle) {
        return withoutSilence(members[std::size_t(r)]->heard(handle), 160).size() /
               media::kFrameSamples;
    }

    // The data port of host k once its tool has let it go.
    Fd dataPortOf(int k) {
        InNamespace host(lan->ns(k));
        Fd port;
        eventually([&] {
            try {
                port = udpSocket(kDataPort);
            } catch (const std::exception&) {
            }
            return bool(port);
        });
        if (!port) throw std::runtime_error("the data port stays taken");
        return port;
    }

    // Ends host k as its user would and checks that engine and tool ended in order: the engine
    // with status 0, the tool through its quit (which leaves its statistics).
    void leave(int k) {
        Member& m = *members[std::size_t(k)];
        pid_t tool = m.host->tool();
        EXPECT_EQ(m.host->leave(), 0) << m.host->korva().err();
        EXPECT_NE(m.host->korva().out().find("korva: engine ended with status 0"),
                  std::string::npos)
            << m.host->korva().out();
        EXPECT_TRUE(eventually([&] { return tool < 0 || ended(tool); }))
            << m.host->korva().out() << m.host->korva().err();
        EXPECT_TRUE(fs::exists(m.recording.path / "statistics.txt"))
            << m.host->korva().out() << m.host->korva().err();
    }

    std::optional<Lan> lan;
    Installation install{ENGINE_PATH, RQAUDIO_PATH};
    std::vector<std::unique_ptr<Member>> members;
    std::vector<std::string> korvaOptions;  // {"--open"} for an open session
};

TEST_F(ConferenceTest, ThreeHostsHearEachOtherInEveryCodec) {
    makeLan(3);
    const Codec codecs[] = {kGsm, kAdpcm, kPcm};
    join(0, -1);
    join(1, 0);
    join(2, 0);
    for (int k = 0; k < 3; ++k) talk(*members[std::size_t(k)], codecs[k]);
    // Every microphone plays out (10 s from its tool's start), then everybody leaves.
    std::this_thread::sleep_for(8s);
    for (int k : {2, 1, 0}) leave(k);

    for (int r = 0; r < 3; ++r) {
        auto counts = statistics(members[std::size_t(r)]->recording.path / "statistics.txt");
        for (int s = 0; s < 3; ++s) {
            if (s == r) continue;
            SCOPED_TRACE("host " + std::to_string(r) + " hearing " + codecs[s].name +
                         " from host " + std::to_string(s));
            HeardQuality q = members[std::size_t(r)]->quality(*members[std::size_t(s)], s);
            RecordProperty(
                "heard_" + std::to_string(s) + "_by_" + std::to_string(r),
                std::to_string(q.snrDb) + " dB, correlation " + std::to_string(q.correlation));
            EXPECT_GE(q.frames, 30u);  // at least 3 s of the sender's speech
            // What the receiver's own accounts say of the frames not found: dropped on the way
            // in, trimmed by the playout, or never there.
            const fs::path& dir = members[std::size_t(r)]->recording.path;
            EXPECT_EQ(q.skipped, 0u) << "dropped.txt:\n"
                                     << slurp(dir / "dropped.txt") << "statistics.txt:\n"
                                     << slurp(dir / "statistics.txt") << "timeline.log:\n"
                                     << slurp(dir / "timeline.log");
            if (codecs[s].name == "PCM")
                EXPECT_EQ(q.exactFrames, q.frames);
            else if (codecs[s].name == "ADPCM")
                EXPECT_GT(q.snrDb, kMinAdpcmSnrDb);
            else
                EXPECT_GT(q.correlation, kMinGsmCorrelation);
            ASSERT_TRUE(counts.count(s));
            EXPECT_GE(counts[s].received + 1, long(q.frames));
            EXPECT_EQ(counts[s].lost, 0);
        }
    }
}

TEST_F(ConferenceTest, AHostJoiningLateIsHeardAndHearsAndAHostLeavingIsDropped) {
    makeLan(3);
    talk(join(0, -1, 20), kGsm);
    talk(join(1, 0, 20), kPcm);
    std::this_thread::sleep_for(2s);
    talk(join(2, 0, 20), kAdpcm);
    // The late host hears both, and both hear it.
    for (auto [r, s] : {std::pair{2, 0}, {2, 1}, {0, 2}, {1, 2}})
        EXPECT_TRUE(eventually([&, r = r, s = s] { return framesHeard(r, s) >= 20; }))
            << "host " << r << " hearing host " << s;
    HeardQuality pcm = members[2]->quality(*members[1], 1);  // the file grows: read it once
    EXPECT_EQ(pcm.exactFrames, pcm.frames);

    // Host 1 leaves: the others drop it from their tables and send it nothing more, and their
    // outputs for it close on its last datagram.
    leave(1);
    Fd listener = dataPortOf(1);
    while (receiveDatagram(listener.get(), 500ms)) {
    }  // what was on its way before the news arrived
    EXPECT_FALSE(receiveDatagram(listener.get(), 1500ms)) << "a member still sends to host 1";
    // Whatever their outputs for host 1 still play is silence.
    std::this_thread::sleep_for(500ms);
    for (int r : {0, 2}) {
        std::size_t before = members[std::size_t(r)]->heard(1).size();
        std::this_thread::sleep_for(1s);
        auto after = members[std::size_t(r)]->heard(1);
        EXPECT_TRUE(std::all_of(after.begin() + long(std::min(before, after.size())), after.end(),
                                [](int16_t v) { return v == 0; }))
            << "host " << r << " still plays sound for host 1";
    }
    // Hosts 0 and 2 go on talking to each other.
    std::size_t before = framesHeard(0, 2);
    EXPECT_TRUE(eventually([&] { return framesHeard(0, 2) >= before + 10; })) << said(0) << said(2);
    leave(2);
    leave(0);
}

TEST_F(ConferenceTest, AToolKilledLeavesTheOthersTalkingAndItsEngineServing) {
    makeLan(3);
    for (int k = 0; k < 3; ++k) talk(join(k, k == 0 ? -1 : 0, 30), kGsm);
    for (auto [r, s] : {std::pair{0, 2}, {2, 0}, {0, 1}})
        ASSERT_TRUE(eventually([&, r = r, s = s] { return framesHeard(r, s) >= 10; }))
            << said(r) << said(s);

    pid_t engine = members[1]->host->engine();
    int descriptors =
        int(std::distance(fs::directory_iterator("/proc/" + std::to_string(engine) + "/fd"),
                          fs::directory_iterator()));
    kill(members[1]->host->tool(), SIGKILL);
    // The engine closes the dead tool's connection.
    EXPECT_TRUE(eventually([&] {
        return std::distance(fs::directory_iterator("/proc/" + std::to_string(engine) + "/fd"),
                             fs::directory_iterator()) == descriptors - 1;
    }));
    for (auto [r, s] : {std::pair{0, 2}, {2, 0}}) {
        std::size_t before = framesHeard(r, s);
        EXPECT_TRUE(eventually([&, r = r, s = s] { return framesHeard(r, s) >= before + 15; }))
            << "host " << r << " no longer hears host " << s;
    }
    // A tool started again on host 1, with the session key the engine's tools have, attaches
    // to the same engine and is heard.
    Member& m = *members[1];
    std::unique_ptr<Process> again;
    {
        InNamespace host1(lan->ns(1));
        again = launch(RQAUDIO_PATH, {},
                       {{"ZEF_AUDIO", "file:" + m.recording.path.string()},
                        {"DISPLAY", m.screen->name()},
                        {"ZEF_KEY_FILE", keyFileOf(engine)}});
    }
    m.window = waitForToolWindow(*m.screen);
    std::size_t before = framesHeard(0, 1);
    talk(m, kGsm);
    EXPECT_TRUE(eventually([&] { return framesHeard(0, 1) >= before + 10; })) << said(0) << said(1);
    for (int k : {2, 1, 0}) members[std::size_t(k)]->host->leave();
    EXPECT_EQ(again->wait(30s), 0) << again->err();
}

TEST_F(ConferenceTest, AnEngineKilledEndsItsToolWithStatusZero) {
    makeLan(2);
    talk(join(0, -1, 30), kGsm);
    talk(join(1, 0, 30), kGsm);
    ASSERT_TRUE(eventually([&] { return framesHeard(0, 1) >= 5; })) << said(0) << said(1);
    ExitWatch tool(members[1]->host->tool());
    kill(members[1]->host->engine(), SIGKILL);
    Process& korva = members[1]->host->korva();
    EXPECT_EQ(tool.wait(30s), 0) << korva.err();
    EXPECT_NE(korva.err().find("App: engine killed, exitting..."), std::string::npos)
        << korva.err();
    EXPECT_EQ(korva.wait(30s), 1) << korva.out() << korva.err();
    EXPECT_NE(korva.err().find("korva: the engine ended unexpectedly"), std::string::npos)
        << korva.err();
    // Host 1 is gone from the session: host 0 stops sending to it.
    Fd listener = dataPortOf(1);
    while (receiveDatagram(listener.get(), 500ms)) {
    }
    EXPECT_FALSE(receiveDatagram(listener.get(), 1500ms));
    leave(0);
}

TEST_F(ConferenceTest, TenPercentLossIsCountedAndTheRestPlays) {
    makeLan(2);
    // One datagram in ten to host 1's data port is dropped as it arrives.
    run("ip netns exec " + lan->ns(1) +
        " nft -f - <<'EOF'\n"
        "table inet loss {\n"
        "  chain input {\n"
        "    type filter hook input priority 0;\n"
        "    udp dport 12567 numgen random mod 10 0 drop\n"
        "  }\n"
        "}\n"
        "EOF");
    talk(join(0, -1, 20), kPcm);
    join(1, 0, 20);
    // The session ends while the sender's microphone still speaks, so that every frame lost lies
    // between frames the comparison finds.
    std::this_thread::sleep_for(10s);
    leave(1);
    leave(0);
    HeardQuality q = members[1]->quality(*members[0], 0);
    Counts c = statistics(members[1]->recording.path / "statistics.txt")[0];
    RecordProperty("dropped",
                   std::to_string(q.skipped) + " of " + std::to_string(q.frames + q.skipped));
    RecordProperty("late", std::to_string(c.late) + " of " + std::to_string(c.received));
    EXPECT_GE(q.frames, 50u);
    // Every frame that came through is exact and in its place; the gaps between them are the
    // dropped datagrams, about one in ten.
    EXPECT_EQ(q.exactFrames, q.frames);
    EXPECT_GT(q.skipped, 0u);
    EXPECT_LT(q.skipped * 100, (q.frames + q.skipped) * 30);
    // The statistics see a dropped datagram as lateness: the next one arrives 200 ms after the
    // one before. Nothing arrives out of order on one bridge, so nothing counts as lost.
    EXPECT_GE(c.received + 1, long(q.frames));  // the first datagram only opens the row
    EXPECT_GT(c.late, 0);
    EXPECT_EQ(c.lost, 0);
}

// In an open session, host 1 talks PCM to host 0 while a flood of GSM frames in host 2's name
// (5000 a second, from host 2's address) reaches host 0: host 0 still plays host 1's frames, sample
// for sample, with no more gaps than a few, and takes only host 2's budget of the flood.
TEST_F(ConferenceTest, AFloodInOneMembersNameLeavesTheOthersHeard) {
    // Plain datagrams reach the admission only in an open session.
    korvaOptions = {"--open"};
    makeLan(3);
    join(0, -1, 20);
    talk(join(1, 0, 20), kPcm);
    join(2, 0, 20);
    ASSERT_TRUE(eventually([&] { return framesHeard(0, 1) >= 10; })) << said(0) << said(1);
    std::size_t before = framesHeard(0, 1);
    Spoofer flood(*lan, 2, 0, 2, PT_GSM, 5000);
    std::this_thread::sleep_for(6s);
    long sent = flood.stop();
    std::size_t during = framesHeard(0, 1) - before;
    RecordProperty("frames_heard_during_flood", std::to_string(during));
    std::this_thread::sleep_for(2s);
    for (int k : {2, 1, 0}) leave(k);

    HeardQuality q = members[0]->quality(*members[1], 1);
    RecordProperty("heard",
                   std::to_string(q.frames) + " frames, " + std::to_string(q.skipped) + " skipped");
    EXPECT_GE(during, 45u) << "of about 60 frames host 1 said during the flood";
    EXPECT_GE(q.frames, 80u);
    EXPECT_EQ(q.exactFrames, q.frames);
    EXPECT_LE(q.skipped, 5u) << slurp(members[0]->recording.path / "dropped.txt");
    auto drops = dropped(members[0]->recording.path / "dropped.txt");
    ASSERT_TRUE(drops.count(2)) << slurp(members[0]->recording.path / "dropped.txt");
    EXPECT_GT(drops[2].overBudget, sent / 2) << "of " << sent;
    EXPECT_EQ(drops[1].overBudget, 0);
}

// In an open session, host 1 talks PCM to host 0 while STOPs in host 1's name (50 a second from
// host 1's address, with sequence numbers of their own) reach host 0: host 0's output for host 1
// stays open the whole time (it opens once) and plays every frame.
TEST_F(ConferenceTest, SpoofedStopsLeaveTheMemberHeard) {
    korvaOptions = {"--open"};
    makeLan(2);
    join(0, -1, 20);
    talk(join(1, 0, 20), kPcm);
    ASSERT_TRUE(eventually([&] { return framesHeard(0, 1) >= 10; })) << said(0) << said(1);
    Spoofer stops(*lan, 1, 0, 1, PT_STOP, 50);
    std::this_thread::sleep_for(5s);
    long sent = stops.stop();
    for (int k : {1, 0}) leave(k);

    HeardQuality q = members[0]->quality(*members[1], 1);
    EXPECT_GE(q.frames, 50u);
    EXPECT_EQ(q.exactFrames, q.frames);
    EXPECT_EQ(q.skipped, 0u) << slurp(members[0]->recording.path / "dropped.txt");
    std::string timeline = slurp(members[0]->recording.path / "timeline.log");
    std::size_t opened = 0;
    for (std::size_t at = 0; (at = timeline.find("speaker1 opens", at)) != std::string::npos; ++at)
        ++opened;
    EXPECT_EQ(opened, 1u) << timeline;
    // Every spoofed STOP is dropped: the first few as outside the stream, the rest unseen over
    // the STOPs' budget. The member's own STOP as it left may be one more.
    auto drops = dropped(members[0]->recording.path / "dropped.txt");
    EXPECT_GE(drops[1].outOfStream, long(kStopBudgetBurst));
    EXPECT_GE(drops[1].outOfStream + drops[1].overBudget, sent);
    EXPECT_LE(drops[1].outOfStream + drops[1].overBudget, sent + 1);
}

// Host 1 talks PCM to host 0. What reaches host 0 from host 1's tool is, in an open session, the
// plain datagram format byte for byte: version 2, PCM, one sequence number after the other, host
// 1's handle, and the microphone's samples big-endian, frame after frame; in a sealed session
// each datagram is 40 bytes longer and opens under the session key to exactly that.
class Datagrams : public ConferenceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Datagrams, AreThePlainFormatOrSealAroundIt) {
    const bool sealed = GetParam();
    if (!sealed) korvaOptions = {"--open"};
    makeLan(2);
    Capture capture(*lan, 0);
    join(0, -1, 20);
    talk(join(1, 0, 20), kPcm);
    ASSERT_TRUE(eventually([&] { return framesHeard(0, 1) >= 20; })) << said(0) << said(1);
    auto wire = capture.take(Lan::address(1), kDataPort);
    ASSERT_GE(wire.size(), 20u);
    const std::vector<int16_t>& said = members[1]->said;
    long offset = -1;  // where the datagrams' audio lies in host 1's microphone
    uint16_t sequence = 0;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        std::vector<uint8_t> d = wire[i];
        if (sealed) {
            ASSERT_EQ(d.size(), kRtpHeaderSize + kPcmPayload + seal::kOverhead);
            auto opened = seal::openDatagram(sessionKeyOf(members[0]->host->engine()), d,
                                             kRtpHeaderSize, Lan::address(1));
            ASSERT_TRUE(opened);
            d = *opened;
        }
        ASSERT_EQ(d.size(), kRtpHeaderSize + kPcmPayload);
        EXPECT_EQ(d[0], 0x80);
        EXPECT_EQ(d[1], PT_PCM);
        if (i > 0) {
            EXPECT_EQ(get16(&d[2]), uint16_t(sequence + 1));
        }
        sequence = get16(&d[2]);
        EXPECT_EQ(get32(&d[8]), 1u);
        std::vector<int16_t> samples(media::kFrameSamples);
        for (std::size_t k = 0; k < samples.size(); ++k)
            samples[k] = int16_t(get16(&d[kRtpHeaderSize + 2 * k]));
        if (offset < 0) {
            auto at = std::search(said.begin(), said.end(), samples.begin(), samples.end());
            ASSERT_NE(at, said.end()) << "the first frame is not the microphone's";
            offset = long(at - said.begin());
        }
        const long from = offset + long(i) * media::kFrameSamples;
        ASSERT_LE(from + media::kFrameSamples, long(said.size()));
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), said.begin() + from));
    }
    for (int k : {1, 0}) leave(k);
}

INSTANTIATE_TEST_SUITE_P(Sessions, Datagrams, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sealed" : "Open"; });

// In a sealed session host 1 talks PCM to host 0, while from host 1's address (so past the
// source check) come: its own datagrams captured and altered in one byte (payload, tag, or the
// payload type made STOP), the same replayed at once and seconds later, plain STOPs in and out
// of its stream, and a STOP sealed under a stranger's key. None of them reaches host 0's
// admission or statistics: its output for host 1 opens once and plays every frame exactly, and
// it counts no more datagrams of host 1 than host 1's tool sent.
TEST_F(ConferenceTest, DatagramsThatDoNotOpenOrRepeatAreDroppedInASealedSession) {
    makeLan(2);
    Capture capture(*lan, 0);
    join(0, -1, 20);
    talk(join(1, 0, 20), kPcm);
    ASSERT_TRUE(eventually([&] { return framesHeard(0, 1) >= 10; })) << said(0) << said(1);
    auto captured = capture.take(Lan::address(1), kDataPort);
    ASSERT_GE(captured.size(), 10u);
    std::size_t genuine = captured.size();

    Fd attacker;
    {
        InNamespace host1(lan->ns(1));
        attacker = Fd(socket(AF_INET, SOCK_DGRAM, 0));
    }
    auto send = [&](const std::vector<uint8_t>& d) {
        sendDatagram(attacker.get(), Lan::address(0), kDataPort, d);
    };
    long attacks = 0;
    const std::vector<uint8_t>& last = captured.back();
    for (std::size_t at :
         {std::size_t(1), kRtpHeaderSize + 3, kRtpHeaderSize + 30, last.size() - 1}) {
        std::vector<uint8_t> altered = last;
        altered[at] ^= 0x20;
        send(altered), ++attacks;
    }
    std::vector<uint8_t> madeStop = last;
    madeStop[1] = PT_STOP;
    send(madeStop), ++attacks;
    for (int round = 0; round < 3; ++round)
        for (const auto& d : captured) send(d), ++attacks;
    // Plain STOPs: the next sequence numbers of host 1's stream, and others.
    std::vector<uint8_t> stop(kRtpHeaderSize, 0);
    stop[0] = 0x80;
    stop[1] = PT_STOP;
    put32(&stop[8], 1);
    for (int k = 1; k <= 40; ++k) {
        put16(&stop[2], uint16_t(get16(&last[2]) + k));
        put32(&stop[4], getTimeStamp());
        send(stop), ++attacks;
    }
    seal::Key stranger;
    stranger.bytes.fill(0x5A);
    send(seal::sealDatagram(stranger, std::span(stop).first(kRtpHeaderSize), {}, Lan::address(1))),
        ++attacks;
    Spoofer stops(*lan, 1, 0, 1, PT_STOP, 50);
    std::this_thread::sleep_for(6s);
    attacks += stops.stop();
    // Far behind the stream now: replayed again.
    for (const auto& d : captured) send(d), ++attacks;
    std::this_thread::sleep_for(1s);
    genuine += capture.take(Lan::address(1), kDataPort).size();
    for (int k : {1, 0}) leave(k);
    genuine += capture.take(Lan::address(1), kDataPort).size();
    RecordProperty("attacks", std::to_string(attacks));

    HeardQuality q = members[0]->quality(*members[1], 1);
    EXPECT_GE(q.frames, 50u);
    EXPECT_EQ(q.exactFrames, q.frames);
    EXPECT_EQ(q.skipped, 0u);
    std::string timeline = slurp(members[0]->recording.path / "timeline.log");
    std::size_t opened = 0;
    for (std::size_t at = 0; (at = timeline.find("speaker1 opens", at)) != std::string::npos; ++at)
        ++opened;
    EXPECT_EQ(opened, 1u) << timeline;
    auto drops = dropped(members[0]->recording.path / "dropped.txt");
    EXPECT_EQ(drops[1].outOfStream, 0) << slurp(members[0]->recording.path / "dropped.txt");
    EXPECT_EQ(drops[1].overBudget, 0);
    Counts c = statistics(members[0]->recording.path / "statistics.txt")[1];
    // The row counts the datagrams after the first; host 1's last datagram, its STOP, may close it.
    EXPECT_LE(c.received + 1, long(genuine)) << "of " << genuine << " host 1 sent";
    EXPECT_GE(c.received + 2, long(genuine));
}

}  // namespace
