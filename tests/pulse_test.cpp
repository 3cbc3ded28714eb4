// The pulse back end against a real PulseAudio server that this test starts for itself: a
// private server with one null sink, whose monitor is the default source, reached through a
// socket in a temporary folder. No sound hardware is needed. The back end is chosen once per
// process, so this binary runs on the pulse back end only; it connects once, when the first port
// opens, and again after the server went away.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/AL_procs.h"
#include "audio/Plugin_procs.h"
#include "audio/UserData.h"
#include "audio/admission.h"
#include "audio/al.h"
#include "lib/rtp.h"
#include "lib/wire.h"
#include "tests/audio_ports.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Samples = std::vector<int16_t>;

// ---------------------------------------------------------------------------------------------
// The server: pulseaudio without a configuration file (-n), loading only the native protocol on
// a socket of its own (anonymous clients allowed) and a null sink. It runs in the foreground as a
// child of this process, with HOME and XDG_RUNTIME_DIR in the temporary folder so that nothing of
// the machine's own sound setup is read or written. As root it warns that it is not meant to run
// as root and carries on; D-Bus being absent is only a warning too.
class PulseServer {
  public:
    void start() {
        char name[] = "/tmp/rqaudio_pulse.XXXXXX";
        if (!mkdtemp(name)) {
            failure_ = std::string("cannot make a temporary folder: ") + std::strerror(errno);
            return;
        }
        dir_ = name;
        socket_ = dir_ + "/pulse.sock";
        fs::create_directories(dir_ + "/home");
        fs::create_directories(dir_ + "/run");
        fs::permissions(dir_ + "/run", fs::perms::owner_all);
        launch();
    }

    // Starts the server again on the same socket after end().
    bool restart() {
        failure_.clear();
        launch();
        return ready_;
    }

    // Ends the server; its folder stays.
    void end() {
        ready_ = false;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            for (int k = 0; k < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
    }

    void stop() {
        end();
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }
    std::string address() const { return "unix:" + socket_; }
    std::string nowhere() const { return "unix:" + dir_ + "/nothing-listens-here.sock"; }

  private:
    void launch() {
        const std::string log = dir_ + "/server.log";
        const std::string protocol =
            "--load=module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1";

        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that crashed
            setenv("HOME", (dir_ + "/home").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (dir_ + "/home/.config").c_str(), 1);
            unsetenv("PULSE_SERVER");
            if (FILE* out = std::fopen(log.c_str(), "w")) {
                dup2(fileno(out), 1);
                dup2(fileno(out), 2);
            }
            execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no",
                   "--exit-idle-time=-1", "--disallow-exit", "--disallow-module-loading",
                   "--log-target=stderr", protocol.c_str(), "--load=module-null-sink",
                   static_cast<char*>(nullptr));
            std::perror("exec pulseaudio");
            _exit(127);
        }
        if (pid_ < 0) {
            failure_ = std::string("fork: ") + std::strerror(errno);
            return;
        }
        auto deadline = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < deadline) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                failure_ = "pulseaudio exited at start (status " + std::to_string(status) +
                           "); its log:\n" + logText();
                return;
            }
            if (accepts()) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        failure_ = "pulseaudio did not accept connections on " + socket_ +
                   " within 15 s; its log:\n" + logText();
    }

    bool accepts() const {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strncpy(to.sun_path, socket_.c_str(), sizeof to.sun_path - 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        return ok;
    }
    std::string logText() const {
        std::ifstream in(dir_ + "/server.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    pid_t pid_ = -1;
    std::string dir_, socket_, failure_;
    bool ready_ = false;
};

PulseServer gServer;

class PulseEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        gServer.start();
        // The default back end, on this server; the client finds nothing of the machine's.
        unsetenv("ZEF_AUDIO");
        if (gServer.ready()) setenv("PULSE_SERVER", gServer.address().c_str(), 1);
    }
    void TearDown() override {
        close_audio_output_ports();
        gServer.stop();
    }
};

[[maybe_unused]] testing::Environment* const kPulse =
    testing::AddGlobalTestEnvironment(new PulseEnvironment);

// ---------------------------------------------------------------------------------------------
// Helpers.

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// The server's playback ("sink-inputs") or record ("source-outputs") streams as pactl lists them.
std::string streams(const char* kind) {
    return run(std::string("pactl list ") + kind);
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

std::string named(const std::string& stream) {
    return "media.name = \"" + stream + "\"";
}

// The entry of one stream in a pactl listing (entries are separated by blank lines); "" when the
// stream is not listed.
std::string entryOf(const std::string& listing, const std::string& stream) {
    std::size_t at = listing.find(named(stream));
    if (at == std::string::npos) return "";
    std::size_t begin = listing.rfind("\n\n", at);
    std::size_t end = listing.find("\n\n", at);
    begin = begin == std::string::npos ? 0 : begin + 2;
    return listing.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string capturedStderrOf(const std::function<void()>& action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Restores PULSE_SERVER when it goes out of scope.
class ServerAddress {
  public:
    explicit ServerAddress(const std::string& address) {
        setenv("PULSE_SERVER", address.c_str(), 1);
    }
    ~ServerAddress() { setenv("PULSE_SERVER", gServer.address().c_str(), 1); }
};

class Pulse : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gServer.ready()) << "no PulseAudio server for the test: " << gServer.failure();
        close_audio_output_ports();
        init_audio_output_ports();
    }
    void TearDown() override {
        close_audio_output_ports();
        if (micro) ALcloseport(micro);
        micro = nullptr;
        VolumeChange(100);
        SetMicGain(0);
    }
};

// =============================================================================================

// Each output port is a playback stream of its own, named after the port, 8000 Hz mono 16-bit;
// writes are taken, and closing the port ends its stream while the others go on.
TEST_F(Pulse, OutputPortsArePlaybackStreamsNamedAfterTheirPorts) {
    std::string said = capturedStderrOf([] {
        OpenOutPort(3);
        OpenOutPort(12);
    });
    EXPECT_EQ(said, "");
    ASSERT_NE(audio_output_ports[3], nullptr);
    ASSERT_NE(audio_output_ports[12], nullptr);
    std::string listed = streams("sink-inputs");
    EXPECT_EQ(occurrences(listed, named("speaker3")), 1u) << listed;
    EXPECT_EQ(occurrences(listed, named("speaker12")), 1u) << listed;
    EXPECT_EQ(occurrences(listed, "application.name = \"RQaudio\""), 2u) << listed;
    EXPECT_EQ(occurrences(listed, "s16le 1ch 8000Hz"), 2u) << listed;

    // Three frames: the third waits for room in the 1600-sample queue. A null sink that has just
    // started may take up to its 2 s render cycle before it consumes anything, hence the bound.
    Samples frame(kFrameSamples, 500);
    auto start = Clock::now();
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(ALwritesamps(audio_output_ports[3], frame.data(), kFrameSamples), 0);
    EXPECT_LT(secondsSince(start), 5.0);

    CloseOutPort(3);
    EXPECT_EQ(audio_output_ports[3], nullptr);
    EXPECT_TRUE(
        waitUntil([] { return occurrences(streams("sink-inputs"), named("speaker3")) == 0; },
                  std::chrono::seconds(5)))
        << streams("sink-inputs");
    EXPECT_EQ(occurrences(streams("sink-inputs"), named("speaker12")), 1u);
    CloseOutPort(12);
    EXPECT_TRUE(
        waitUntil([] { return streams("sink-inputs").find("media.name") == std::string::npos; },
                  std::chrono::seconds(5)))
        << streams("sink-inputs");
}

// An output port tells how many samples it can take without waiting: its whole 1600-sample
// queue at first, less as frames come faster than the server plays them, until it reports no
// room for a frame (the receive path then keeps the frame back instead of waiting), and all of it
// again once the server has played them. A port closes while it still holds frames.
TEST_F(Pulse, OutputPortTellsItsRoom) {
    ASSERT_NE(OpenOutPort(4), nullptr);
    ALport port = audio_output_ports[4];
    EXPECT_EQ(ALgetfillable(port), kQueueSamples);
    Samples frame(kFrameSamples, 300);
    int written = 0, least = kQueueSamples;
    bool full = false;
    auto start = Clock::now();
    while (!full && secondsSince(start) < 10) {
        int room = ALgetfillable(port);
        ASSERT_GE(room, 0);
        ASSERT_LE(room, kQueueSamples);
        least = std::min(least, room);
        if (room < kFrameSamples) {
            full = true;
        } else {
            ASSERT_EQ(ALwritesamps(port, frame.data(), kFrameSamples), 0);
            ++written;
        }
    }
    EXPECT_TRUE(full) << written << " frames written, room never below " << least;
    EXPECT_TRUE(
        waitUntil([&] { return ALgetfillable(port) == kQueueSamples; }, std::chrono::seconds(10)));
    ASSERT_EQ(ALwritesamps(port, frame.data(), kFrameSamples), 0);
    ASSERT_EQ(ALwritesamps(port, frame.data(), kFrameSamples), 0);
    CloseOutPort(4);
    EXPECT_EQ(audio_output_ports[4], nullptr);
}

// The microphone is a record stream "microphone" on the default source, the null sink's
// monitor: with nothing playing it hears silence.
TEST_F(Pulse, MicrophoneIsARecordStreamOnTheSinkMonitor) {
    std::string said = capturedStderrOf(InitMic);
    EXPECT_EQ(said, "");
    ASSERT_NE(micro, nullptr);
    std::string listed = streams("source-outputs");
    EXPECT_EQ(occurrences(listed, named("microphone")), 1u) << listed;
    EXPECT_EQ(occurrences(listed, "s16le 1ch 8000Hz"), 1u) << listed;

    Samples frame(kFrameSamples, 77);
    auto start = Clock::now();
    ASSERT_TRUE(GetFrameFromMic(frame.data(), kFrameSamples));
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_EQ(frame, Samples(kFrameSamples, 0));
}

// Samples captured while nobody reads are kept only up to the port's 1600-sample queue: after a
// second without reading, ten frames cannot all be there at once, and reading them takes most
// of a second again (at least 0.8 s once the 0.2 s queue is used up; 0.5 s is asked here).
TEST_F(Pulse, MicrophoneBacklogIsAtMostTheQueue) {
    ALport mic = openMicrophone();
    ASSERT_NE(mic, nullptr);
    Samples frame(kFrameSamples);
    ASSERT_EQ(ALreadsamps(mic, frame.data(), kFrameSamples), 0);  // the stream is running
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto start = Clock::now();
    for (int k = 0; k < 10; ++k) ASSERT_EQ(ALreadsamps(mic, frame.data(), kFrameSamples), 0);
    double seconds = secondsSince(start);
    ALcloseport(mic);
    EXPECT_GE(seconds, 0.5) << "ten frames were waiting after one second of not reading";
}

// Every stream says it belongs to a voice call (role "phone"), with the tool's name and icon, so
// that the server's echo cancellation for calls applies to the microphone and the speakers.
TEST_F(Pulse, StreamsCarryTheVoiceCallProperties) {
    InitMic();
    ASSERT_NE(micro, nullptr);
    ASSERT_NE(OpenOutPort(7), nullptr);
    struct Case {
        const char* kind;
        const char* stream;
    };
    for (const Case& c : {Case{"source-outputs", "microphone"}, Case{"sink-inputs", "speaker7"}}) {
        SCOPED_TRACE(c.stream);
        std::string listed = streams(c.kind);
        std::string entry = entryOf(listed, c.stream);
        ASSERT_NE(entry, "") << listed;
        for (const char* property : {"media.role = \"phone\"", "application.name = \"RQaudio\"",
                                     "application.icon_name = \"audio-input-microphone\""})
            EXPECT_NE(entry.find(property), std::string::npos) << property << " in\n" << entry;
    }
}

// The median sample of a frame: its level when the frame holds a constant.
int medianOf(Samples frame) {
    std::nth_element(frame.begin(), frame.begin() + long(frame.size() / 2), frame.end());
    return frame[frame.size() / 2];
}

// Nineteen senders play at once, each through its own stream: a constant level of 400 on each
// reaches the monitor as their sum, 7600, while every port goes on taking frames.
TEST_F(Pulse, NineteenStreamsPlayAtOnce) {
    constexpr int kSenders = 19, kLevel = 400;
    for (int i = 1; i <= kSenders; ++i) ASSERT_NE(OpenOutPort(i), nullptr) << "speaker" << i;
    EXPECT_EQ(occurrences(streams("sink-inputs"), "media.name = \"speaker"), std::size_t(kSenders));
    ALport mic = openMicrophone();
    ASSERT_NE(mic, nullptr);

    std::atomic<bool> heard{false};
    std::atomic<int> loudest{0};
    std::thread listener([&] {
        Samples frame(kFrameSamples);
        auto start = Clock::now();
        while (!heard && secondsSince(start) < 20 &&
               ALreadsamps(mic, frame.data(), kFrameSamples) == 0) {
            int level = medianOf(frame);
            loudest = std::max(loudest.load(), level);
            // Within half a sender's level: one stream missing would be heard.
            if (std::abs(level - kSenders * kLevel) < kLevel / 2) heard = true;
        }
    });
    // Frames go to every port whose queue has room, as the receive path writes them, until the
    // sum is heard.
    Samples frame(kFrameSamples, kLevel);
    std::vector<int> frames(kSenders + 1, 0);
    auto start = Clock::now();
    while (!heard && secondsSince(start) < 20) {
        for (int i = 1; i <= kSenders; ++i) {
            ALport port = audio_output_ports[std::size_t(i)];
            if (ALgetfillable(port) >= kFrameSamples) {
                ASSERT_EQ(ALwritesamps(port, frame.data(), kFrameSamples), 0);
                ++frames[std::size_t(i)];
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    listener.join();
    ALcloseport(mic);
    EXPECT_TRUE(heard) << "loudest level heard " << loudest << ", expected the sum "
                       << kSenders * kLevel;
    for (int i = 1; i <= kSenders; ++i)
        EXPECT_GE(frames[std::size_t(i)], 2) << "speaker" << i << " took too few frames";
}

// GSM datagram of sender ssrc with sequence number seq, carrying a frame of silence.
std::vector<uint8_t> gsmDatagram(uint32_t ssrc, uint16_t seq) {
    Samples silence(kFrameSamples, 0);
    std::vector<uint8_t> d(kRtpHeaderSize + kGsmPayload);
    RTPfillHeader(d.data(), PT_GSM);
    put16(&d[2], seq);
    put32(&d[8], ssrc);
    EncodeGSM(silence.data(), d.data() + kRtpHeaderSize);
    return d;
}

// While the server takes nothing (its sink suspended), the receive path keeps returning: a
// sender's port fills, two frames wait, later ones are dropped and counted. Once the sink runs
// again the port plays its queue out and takes frames again.
TEST_F(Pulse, ReceivePathGoesOnWhileAPortTakesNothing) {
    gsm_init();
    const uint32_t ssrc = 6;
    auto deliver = [&](uint16_t seq) {
        std::vector<uint8_t> d = gsmDatagram(ssrc, seq);
        ProcessPluginMessage(d.data(), d.data() + kRtpHeaderSize, kGsmPayload);
    };
    uint16_t seq = 300;
    deliver(seq++);
    ALport port = audio_output_ports[ssrc];
    ASSERT_NE(port, nullptr);

    ASSERT_EQ(run("pactl suspend-sink @DEFAULT_SINK@ 1"), "");
    const uint32_t droppedBefore = admissions[ssrc].outputFull;
    // Ten datagrams at the sender's pace: the queue (two frames) and the two waiting frames
    // hold four of them, the rest are dropped; every call returns.
    for (int k = 0; k < 10; ++k) {
        deliver(seq++);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(ALgetfillable(port), kFrameSamples);
    EXPECT_GE(admissions[ssrc].outputFull - droppedBefore, 4u);

    ASSERT_EQ(run("pactl suspend-sink @DEFAULT_SINK@ 0"), "");
    EXPECT_TRUE(
        waitUntil([&] { return ALgetfillable(port) == kQueueSamples; }, std::chrono::seconds(10)))
        << "the port did not play its queue out after the sink resumed";
    // A sender that keeps time with the port: each frame comes once the frames before it have
    // gone to the port (the tool writes waiting frames on a timer as room appears). The first
    // brings the two frames kept waiting while the sink was suspended. None is dropped. The
    // server's playback, not a fixed time, sets the pace: on a busy machine it starts late.
    const uint32_t droppedAfter = admissions[ssrc].outputFull;
    for (int k = 0; k < 3; ++k) {
        deliver(seq++);
        EXPECT_TRUE(waitUntil([] { return !PlayWaitingFrames(); }, std::chrono::seconds(10)))
            << "frames still wait for the port after frame " << k;
    }
    EXPECT_EQ(admissions[ssrc].outputFull, droppedAfter);
    CloseOutPort(ssrc);
    gsm_close();
}

// Plays a 400 Hz tone of amplitude 8000 on port "speaker9" for frames frames, pacing the writes by
// the port's room, and returns once the server has taken all of it.
void playTone(int frames) {
    ALport port = audio_output_ports[9];
    Samples tone(kFrameSamples);
    for (int f = 0; f < frames; ++f) {
        for (int k = 0; k < kFrameSamples; ++k)
            tone[std::size_t(k)] = int16_t(std::lround(
                8000 * std::sin(2 * std::numbers::pi * 400 * (f * kFrameSamples + k) / 8000)));
        waitUntil([&] { return ALgetfillable(port) >= kFrameSamples; }, std::chrono::seconds(5));
        ALwritesamps(port, tone.data(), kFrameSamples);
    }
    waitUntil([&] { return ALgetfillable(port) == kQueueSamples; }, std::chrono::seconds(5));
}

// What the microphone captured while nobody read is delivered first, unless the port drops it:
// after a tone played while the microphone was not read, the next two frames hear the tone, or
// after a discard only the silence that followed it.
TEST_F(Pulse, MicrophoneDiscardDropsWhatNobodyRead) {
    for (bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discarded" : "kept");
        ALport mic = openMicrophone();
        ASSERT_NE(mic, nullptr);
        ASSERT_NE(OpenOutPort(9), nullptr);
        Samples frame(kFrameSamples);
        ASSERT_EQ(ALreadsamps(mic, frame.data(), kFrameSamples), 0);  // the capture runs
        playTone(5);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last of it is heard
        if (discard) {
            EXPECT_EQ(ALdiscardsamps(mic), 0);
        }
        int peak = 0;
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(ALreadsamps(mic, frame.data(), kFrameSamples), 0);
            for (int16_t v : frame) peak = std::max(peak, std::abs(int(v)));
        }
        if (discard) {
            EXPECT_LT(peak, 500);
        } else {
            EXPECT_GT(peak, 4000);
        }
        ALcloseport(mic);
        CloseOutPort(9);
    }
}

// Plays a 400 Hz tone of amplitude 8000 through port "speaker2" while the microphone records
// the null sink's monitor, and returns the largest sample heard. The reader goes on half a
// second past the last write so that the queued tone has reached the monitor.
int heardPeak() {
    if (!OpenOutPort(2)) return -1;
    ALport mic = openMicrophone();
    if (!mic) return -2;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        Samples tone(kFrameSamples);
        for (int f = 0; f < 8; ++f) {
            for (int k = 0; k < kFrameSamples; ++k)
                tone[std::size_t(k)] = int16_t(std::lround(
                    8000 * std::sin(2 * std::numbers::pi * 400 * (f * kFrameSamples + k) / 8000)));
            ALwritesamps(audio_output_ports[2], tone.data(), kFrameSamples);
        }
        written = true;
    });
    int peak = 0;
    Samples frame(kFrameSamples);
    for (int after = 0; after < 5 && ALreadsamps(mic, frame.data(), kFrameSamples) == 0;) {
        for (int16_t v : frame) peak = std::max(peak, std::abs(int(v)));
        if (written) ++after;
    }
    writer.join();
    ALcloseport(mic);
    CloseOutPort(2);
    return peak;
}

// Speaker gain and input attenuation scale what is heard: gain g plays at g/255, attenuation a
// captures at (255 - a)/255. The tone passes the server's resamplers (8000 Hz to the sink's
// 44100 Hz and back), so levels are compared within 0.1 of the expected fraction.
TEST_F(Pulse, LevelsScaleWhatIsHeard) {
    VolumeChange(100);
    SetMicGain(0);
    const int reference = heardPeak();
    RecordProperty("reference_peak", reference);
    ASSERT_GT(reference, 6000) << "the tone played to speaker2 was not heard at the monitor";
    ASSERT_LT(reference, 10000);

    struct Case {
        int volume, attenuation;
        double fraction;  // of the reference (gain 254, attenuation 0)
    };
    const Case cases[] = {
        {50, 0, 127.0 / 254}, {100, 127, 128.0 / 255}, {0, 0, 0.0}, {100, 255, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "volume " << c.volume << " attenuation " << c.attenuation);
        VolumeChange(c.volume);
        SetMicGain(c.attenuation);
        const int peak = heardPeak();
        RecordProperty("peak_" + std::to_string(c.volume) + "_" + std::to_string(c.attenuation),
                       peak);
        EXPECT_NEAR(double(peak) / reference, c.fraction, 0.1);
    }
}

// When the server goes away, the open ports fail at once instead of waiting: writes and reads
// return errors, an output port has no room. Without a server nothing opens: the microphone and
// an output port say which and why on a line of their own (and nothing more within a minute),
// and the receive path drops the frame and tries again with the next datagram, which opens the
// port once the server is back.
TEST_F(Pulse, WithoutAServerPortsDoNotOpen) {
    micReports = speakerReports = ReportPace{};
    gsm_init();
    ALport mic = openMicrophone();
    ASSERT_NE(mic, nullptr);
    ASSERT_NE(OpenOutPort(8), nullptr);
    Samples frame(kFrameSamples);
    ASSERT_EQ(ALreadsamps(mic, frame.data(), kFrameSamples), 0);

    gServer.end();
    EXPECT_EQ(ALreadsamps(mic, frame.data(), kFrameSamples), -1);
    EXPECT_TRUE(waitUntil([] { return ALgetfillable(audio_output_ports[8]) == 0; },
                          std::chrono::seconds(10)));
    EXPECT_EQ(ALwritesamps(audio_output_ports[8], frame.data(), kFrameSamples), -1);
    EXPECT_EQ(ALdiscardsamps(mic), 0);
    ALcloseport(mic);
    CloseOutPort(8);

    ALconfig config = ALnewconfig();
    EXPECT_EQ(ALopenport("speaker1", "w", config), nullptr);
    EXPECT_EQ(ALopenport("microphone", "r", config), nullptr);
    ALfreeconfig(config);

    const std::string refused = "cannot connect to the PulseAudio server " + gServer.address() +
                                " (PULSE_SERVER): Connection refused";
    EXPECT_EQ(capturedStderrOf(InitMic),
              "Port opening error: microphone: " + refused +
                  "; nothing is sent, tried again every second after START\n");
    EXPECT_EQ(micro, nullptr);
    EXPECT_FALSE(GetFrameFromMic(frame.data(), kFrameSamples));

    ALport port = nullptr;
    EXPECT_EQ(capturedStderrOf([&] { port = OpenOutPort(5); }),
              "Port opening error: speaker5: " + refused +
                  "; its sender is not heard, tried again with each datagram\n");
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(audio_output_ports[5], nullptr);
    EXPECT_EQ(conf[5], nullptr);

    std::vector<uint8_t> d = gsmDatagram(5, 70);
    EXPECT_EQ(capturedStderrOf(
                  [&] { ProcessPluginMessage(d.data(), d.data() + kRtpHeaderSize, kGsmPayload); }),
              "");
    EXPECT_EQ(audio_output_ports[5], nullptr);
    EXPECT_EQ(data[5].marker, kStatMarker);
    EXPECT_EQ(data[5].refSequence, 70);

    // Nothing listens at another address either.
    {
        ServerAddress unreachable(gServer.nowhere());
        EXPECT_EQ(capturedStderrOf([&] { port = OpenOutPort(5); }), "");
        EXPECT_EQ(port, nullptr);
    }

    ASSERT_TRUE(gServer.restart()) << gServer.failure();
    d = gsmDatagram(5, 71);
    ProcessPluginMessage(d.data(), d.data() + kRtpHeaderSize, kGsmPayload);
    EXPECT_NE(audio_output_ports[5], nullptr);
    EXPECT_EQ(data[5].refSequence, 71) << "the failed open left the slot empty: init again";
    EXPECT_EQ(occurrences(streams("sink-inputs"), named("speaker5")), 1u);
    InitMic();
    EXPECT_NE(micro, nullptr);
    close_audio_output_ports();
    gsm_close();
}

// ---------------------------------------------------------------------------------------------
// What the user is told when a port cannot be opened.

std::chrono::steady_clock::time_point fakeReportNow;

// Sets an environment variable for a scope, or unsets it (value null); the old value returns.
class Variable {
  public:
    Variable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Variable() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// A port that cannot be opened says which one, which source, sink or server, and the server's
// reason, on a line of its own; as the tool tries again (the microphone every second after
// START, a speaker with each datagram) it says it again only once a minute has passed.
TEST_F(Pulse, APortThatCannotOpenSaysWhichDeviceAndWhyAtMostOnceAMinute) {
    portReportClock = [] { return fakeReportNow; };
    micReports = speakerReports = ReportPace{};
    const std::string mic = "Port opening error: microphone: ";
    const std::string micEnd = "; nothing is sent, tried again every second after START\n";
    const std::string speaker = "Port opening error: speaker3: ";
    const std::string speakerEnd = "; its sender is not heard, tried again with each datagram\n";
    struct Case {
        const char* name;
        const char* variable;  // set for the case
        std::string value;
        bool server;      // the test's server runs
        bool microphone;  // else speaker3
        std::string said;
    };
    const Case cases[] = {
        {"no such source", "PULSE_SOURCE", "no_such_source", true, true,
         mic + "PulseAudio source \"no_such_source\" (PULSE_SOURCE): No such entity" + micEnd},
        {"no such sink", "PULSE_SINK", "no_such_sink", true, false,
         speaker + "PulseAudio sink \"no_such_sink\" (PULSE_SINK): No such entity" + speakerEnd},
        {"no server (microphone)", "PULSE_SERVER", gServer.address(), false, true,
         mic + "cannot connect to the PulseAudio server " + gServer.address() +
             " (PULSE_SERVER): Connection refused" + micEnd},
        {"no server (speaker)", "PULSE_SERVER", gServer.nowhere(), false, false,
         speaker + "cannot connect to the PulseAudio server " + gServer.nowhere() +
             " (PULSE_SERVER): Connection refused" + speakerEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for every case: the client library reads the variables when it
        // connects.
        gServer.end();
        Variable set(c.variable, c.value.c_str());
        if (c.server) {
            ASSERT_TRUE(gServer.restart()) << gServer.failure();
        }
        fakeReportNow += std::chrono::minutes(2);
        auto attempt = [&] {
            return capturedStderrOf([&] {
                if (c.microphone) {
                    ReopenMic();
                    EXPECT_EQ(micro, nullptr);
                } else {
                    EXPECT_EQ(OpenOutPort(3), nullptr);
                }
            });
        };
        EXPECT_EQ(attempt(), c.said);
        EXPECT_EQ(attempt(), "") << "said again at once";
        fakeReportNow += std::chrono::seconds(59);
        EXPECT_EQ(attempt(), "") << "said again within a minute";
        fakeReportNow += std::chrono::seconds(1);
        EXPECT_EQ(attempt(), c.said) << "not said again after a minute";
    }

    // A server that takes the connection but never answers is given up after 5 s.
    {
        const std::string path = "/tmp/rqaudio_silent_" + std::to_string(getpid()) + ".sock";
        int silent = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
        unlink(path.c_str());
        ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(listen(silent, 4), 0);
        Variable set("PULSE_SERVER", ("unix:" + path).c_str());
        fakeReportNow += std::chrono::minutes(2);
        EXPECT_EQ(capturedStderrOf([] { EXPECT_FALSE(ReopenMic()); }),
                  mic + "cannot connect to the PulseAudio server unix:" + path +
                      " (PULSE_SERVER): no answer within 5 s" + micEnd);
        close(silent);
        unlink(path.c_str());
    }

    // With the server back and nothing asked for that it lacks, both open without a word.
    ASSERT_TRUE(gServer.restart()) << gServer.failure();
    fakeReportNow += std::chrono::minutes(2);
    EXPECT_EQ(capturedStderrOf([] { EXPECT_TRUE(ReopenMic()); }), "");
    EXPECT_EQ(capturedStderrOf([] { EXPECT_NE(OpenOutPort(3), nullptr); }), "");
    portReportClock = std::chrono::steady_clock::now;
    micReports = speakerReports = ReportPace{};
}

// A microphone whose server went away is closed at its first failed read, so that the sending
// thread waits and opens it again (saying why it cannot) instead of failing the same read over
// and over; it opens again once the server is back.
TEST_F(Pulse, AMicrophoneLostWithItsServerIsOpenedAgain) {
    micReports = ReportPace{};
    InitMic();
    ASSERT_NE(micro, nullptr);
    Samples frame(kFrameSamples);
    ASSERT_TRUE(GetFrameFromMic(frame.data(), kFrameSamples));
    gServer.end();
    EXPECT_FALSE(GetFrameFromMic(frame.data(), kFrameSamples));
    EXPECT_EQ(micro, nullptr);
    std::string said = capturedStderrOf([] { EXPECT_FALSE(ReopenMic()); });
    EXPECT_NE(said.find("Port opening error: microphone: cannot connect to the PulseAudio server"),
              std::string::npos)
        << said;
    ASSERT_TRUE(gServer.restart()) << gServer.failure();
    EXPECT_TRUE(ReopenMic());
    EXPECT_TRUE(GetFrameFromMic(frame.data(), kFrameSamples));
}

}  // namespace
