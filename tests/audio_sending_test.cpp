// The sending thread: a talk starts with audio captured after START; the quit frees encoders last.
#include <gtest/gtest.h>

#include "tests/audio_fixture.h"

namespace {

using namespace audio_fixture;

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
