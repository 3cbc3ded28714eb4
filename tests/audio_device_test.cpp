// The device layer on the file back end: parameters, ports, microphone, real-time pacing, playout.
#include <gtest/gtest.h>

#include "tests/audio_fixture.h"

namespace {

using namespace audio_fixture;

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

}  // namespace
