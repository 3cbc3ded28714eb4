// The audio tool as a person meets it: the real RQaudio on a virtual X server, attached to the
// real engine of its host, driven through its window with xdotool (clicks, mnemonics, the
// accelerator), its datagrams caught by the other member's host on the same bridge, and its
// device settings read from the file back end's log.
//
// Hosts: host 0 runs the engine and the tool; host 1 is the other member of the session and
// listens on the data port. The X server runs in the test's own namespace; the tool reaches it
// through its socket file.
//
// RQ_SCREENSHOTS=DIR saves pictures of the main window and of a statistics window into DIR
// (rqaudio.png, statistics.png), as shown in the README.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/rtp.h"
#include "tests/virtual_screen.h"

using namespace harness;

namespace {

constexpr uint16_t kDataPort = 12567;

// Payload types and the payload size of one 100 ms frame of each.
constexpr int kAdpcm = 13, kGsm = 14, kPcm = 15, kStop = 19;
std::size_t payloadOf(int type) {
    switch (type) {
        case kAdpcm:
            return 403;
        case kGsm:
            return 165;
        case kPcm:
            return 1600;
        default:
            return 0;
    }
}

const std::string kAlreadyStarted = "\nApplication already started. Exiting...\n";

// An 8000 Hz mono 16-bit WAV file holding a 440 Hz tone.
void writeTone(const fs::path& path, int seconds) {
    const uint32_t samples = 8000u * uint32_t(seconds), bytes = 2 * samples;
    std::string w;
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) w.push_back(char((v >> (8 * i)) & 0xFF));
    };
    w += "RIFF";
    le(36 + bytes, 4);
    w += "WAVEfmt ";
    le(16, 4);
    le(1, 2);  // PCM
    le(1, 2);  // mono
    le(8000, 4);
    le(16000, 4);
    le(2, 2);
    le(16, 2);
    w += "data";
    le(bytes, 4);
    for (uint32_t i = 0; i < samples; ++i)
        le(uint32_t(uint16_t(int16_t(8000 * std::sin(2 * M_PI * 440 * i / 8000.0)))), 2);
    std::ofstream(path, std::ios::binary) << w;
}

// A statistics window: the dialog shell holds a column of the text and the buttons Update,
// Reset and OK, top to bottom.
struct StatWindow {
    Window shell = 0;
    Box text, update, reset, ok;
};

std::optional<StatWindow> locateStatWindow(const VirtualScreen& screen, Window shell) {
    auto rect = screen.children(shell);
    if (rect.size() != 1) return std::nullopt;
    auto parts = screen.children(rect[0].id);
    if (parts.size() != 4) return std::nullopt;
    std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.y < b.y; });
    return StatWindow{shell, parts[0], parts[1], parts[2], parts[3]};
}

// A datagram the tool sent to the other member: payload type and payload size.
struct Sent {
    int type = -1;
    std::size_t payload = 0;
};

int lastType(const std::vector<Sent>& seen) {
    return seen.empty() ? -1 : seen.back().type;
}

std::string describe(const std::vector<Sent>& seen) {
    std::string s;
    for (const Sent& d : seen) s += std::to_string(d.type) + "/" + std::to_string(d.payload) + " ";
    return s;
}

class AudioToolTest : public ::testing::Test {
  public:
    void SetUp() override {
        enterFreshNetns();
        lan.emplace(2);
        screen.emplace();
        setenv("DISPLAY", screen->name().c_str(), 1);
        writeTone(audio.path / "microphone.wav", 60);
        startEngine(noTools.path);
        InNamespace host1(lan->ns(1));
        member = udpSocket(kDataPort);
    }

    std::string audioEnv() const { return "file:" + audio.path.string(); }

    // Starts the engine of host 0 from an installation directory and opens a session in which
    // host 0 is member 0 and host 1 is member 1, as the framework would.
    void startEngine(const fs::path& install) {
        InNamespace host0(lan->ns(0));
        tool.reset();
        engine.reset();
        korva.emplace();
        engine = launch(ENGINE_PATH, {"1", "2", "3", std::to_string(korva->port())},
                        {{"ZEF_PATH", install.string()}, {"ZEF_AUDIO", audioEnv()}});
        ASSERT_EQ(korva->accept().size(), 12u) << engine->err();
        korva->newSession(1, Lan::address(0));
        korva->newPart(Lan::address(1));
        ASSERT_TRUE(korva->sync());
    }

    // Starts an audio tool on host 0 as the engine would, configured by the environment alone.
    std::unique_ptr<Process> launchTool() {
        InNamespace host0(lan->ns(0));
        return launch(RQAUDIO_PATH, {}, {{"ZEF_AUDIO", audioEnv()}});
    }

    // The tool's window once it is shown with all its controls.
    ToolWindow window() { return waitForToolWindow(*screen); }

    // Starts the tool and returns its window.
    ToolWindow startTool() {
        tool = launchTool();
        return window();
    }

    // Opens the File menu by its mnemonic and picks an entry by its mnemonic.
    void fileMenu(const ToolWindow& w, const std::string& entry) {
        screen->focus(w.shell);
        screen->altKey("f");
        ASSERT_TRUE(eventually([&] { return screen->menuPosted(); }));
        screen->key(entry);
    }

    // Opens the codec choice with a click and picks an entry by its mnemonic.
    void chooseCodec(const ToolWindow& w, const std::string& entry) {
        ASSERT_TRUE(harness::chooseCodec(*screen, w, entry));
    }

    // The next datagram from the tool at host 0 to member 1, or nullopt when none came.
    std::optional<Sent> next(std::chrono::milliseconds timeout) {
        auto d = receiveDatagram(member.get(), timeout);
        if (!d) return std::nullopt;
        EXPECT_EQ(d->from.sin_addr.s_addr, Lan::address(0));
        EXPECT_EQ(ntohs(d->from.sin_port), kDataPort);
        if (d->bytes.size() < kRtpHeaderSize) return Sent{};
        return Sent{d->bytes[1] & 0x7F, d->bytes.size() - kRtpHeaderSize};
    }

    // The next n datagrams (fewer when they stop coming).
    std::vector<Sent> take(std::size_t n) {
        std::vector<Sent> seen;
        while (seen.size() < n)
            if (auto d = next(20s))
                seen.push_back(*d);
            else
                break;
        return seen;
    }

    // Datagrams up to and including the first one of the type (the last is of another type
    // only when it did not come within the limit, though others kept coming).
    std::vector<Sent> until(int type, std::chrono::milliseconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        std::vector<Sent> seen;
        while ((seen.empty() || seen.back().type != type) && std::chrono::steady_clock::now() < end)
            if (auto d = next(20s))
                seen.push_back(*d);
            else
                break;
        return seen;
    }

    // Datagrams until none has come for a while (or the limit, when they keep coming).
    std::vector<Sent> drain(std::chrono::milliseconds quiet = 1s,
                            std::chrono::milliseconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        std::vector<Sent> seen;
        while (std::chrono::steady_clock::now() < end)
            if (auto d = next(quiet))
                seen.push_back(*d);
            else
                break;
        return seen;
    }

    // Member 1 talks to the tool: PCM frames of a tone, one every 100 ms.
    void talk(int frames) {
        std::vector<uint8_t> d(kRtpHeaderSize + payloadOf(kPcm));
        for (int f = 0; f < frames; ++f) {
            RTPfillHeader(d.data(), kPcm);
            put32(&d[8], 1);
            for (int i = 0; i < 800; ++i)
                put16(&d[kRtpHeaderSize + 2 * std::size_t(i)],
                      uint16_t(int16_t(6000 * std::sin(2 * M_PI * 300 * (f * 800 + i) / 8000))));
            ASSERT_TRUE(sendDatagram(member.get(), Lan::address(0), kDataPort, d));
            std::this_thread::sleep_for(100ms);
        }
    }

    std::vector<std::string> deviceLog() const {
        std::istringstream in(slurp(audio.path / "device.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Device log lines that start with prefix, from line `from` on.
    std::vector<std::string> deviceLines(const std::string& prefix, std::size_t from = 0) const {
        auto all = deviceLog();
        std::vector<std::string> picked;
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].rfind(prefix, 0) == 0) picked.push_back(all[i]);
        return picked;
    }

    // Where screenshots go when asked for with RQ_SCREENSHOTS=DIR; empty otherwise.
    static fs::path screenshotDir() {
        const char* dir = std::getenv("RQ_SCREENSHOTS");
        return dir ? fs::path(dir) : fs::path();
    }

    std::optional<Lan> lan;
    std::optional<VirtualScreen> screen;
    TempDir audio;    // the file back end's directory: microphone in, speakers and log out
    TempDir noTools;  // an installation directory without tools: the test starts the tool
    std::optional<FakeKorva> korva;
    std::unique_ptr<Process> engine;
    Fd member;  // host 1's data socket
    std::unique_ptr<Process> tool;
};

TEST_F(AudioToolTest, StartAndStopSendGsmFramesThenOneStopAndFollowTheButtons) {
    ToolWindow w = startTool();
    // At start a person sees START in black and STOP greyed out.
    EXPECT_GT(screen->blackPixels(w.start), 0);
    EXPECT_EQ(screen->blackPixels(w.stop), 0);
    // Clicking the greyed-out STOP sends nothing.
    screen->click(w.stop);
    EXPECT_EQ(describe(drain(1500ms)), "");

    // START: GSM, the codec chosen at start, in 100 ms frames.
    screen->click(w.start);
    auto frames = take(3);
    EXPECT_EQ(describe(frames), "14/165 14/165 14/165 ");
    EXPECT_TRUE(eventually([&] {
        return screen->blackPixels(w.start) == 0 && screen->blackPixels(w.stop) > 0;
    })) << "START should be greyed out and STOP usable while sending";

    // STOP: frames up to one PT_STOP with no payload.
    screen->click(w.stop);
    auto upToStop = until(kStop);
    ASSERT_FALSE(upToStop.empty());
    EXPECT_EQ(upToStop.back().type, kStop);
    EXPECT_EQ(upToStop.back().payload, 0u);
    upToStop.pop_back();
    for (const Sent& d : upToStop) EXPECT_EQ(d.type, kGsm) << describe(upToStop);
    // The frame being captured when STOP was pressed may still follow the PT_STOP; nothing
    // else does.
    auto after = drain(1500ms);
    EXPECT_LE(after.size(), 1u) << describe(after);
    for (const Sent& d : after) EXPECT_EQ(d.type, kGsm);
    EXPECT_TRUE(eventually([&] {
        return screen->blackPixels(w.start) > 0 && screen->blackPixels(w.stop) == 0;
    })) << "START should be usable and STOP greyed out again";

    // Quitting while idle sends nothing.
    fileMenu(w, "e");
    EXPECT_EQ(tool->wait(30s), 0) << tool->err();
    EXPECT_EQ(describe(drain()), "");
    EXPECT_EQ(tool->err(), "");
}

// A way to end the tool, and whether member 1 is still a member of the tool's session when the
// tool quits (only then can a PT_STOP reach it).
struct QuitWay {
    std::string name;
    std::function<void(AudioToolTest&, const ToolWindow&)> quit;
    bool memberStays;
};

void PrintTo(const QuitWay& w, std::ostream* os) {
    *os << w.name;
}

const QuitWay kQuitWays[] = {
    {"FileExit", [](AudioToolTest& t, const ToolWindow& w) { t.fileMenu(w, "e"); }, true},
    {"CtrlC",
     [](AudioToolTest& t, const ToolWindow& w) {
         t.screen->focus(w.shell);
         t.screen->key("ctrl+c");
     },
     true},
    // With no window manager on the virtual screen the test sends the close request itself.
    {"WindowClose", [](AudioToolTest& t, const ToolWindow& w) { t.screen->requestClose(w.shell); },
     true},
    // The framework ends the engine, which sends TAG_QUIT to its tools before it goes.
    {"EngineQuit", [](AudioToolTest& t, const ToolWindow&) { t.korva->quit(); }, true},
    // A new session: the engine deletes the old members, then sends TAG_QUIT; the tool's
    // PT_STOP has nobody left to go to.
    {"NewSession",
     [](AudioToolTest& t, const ToolWindow&) { t.korva->newSession(1, Lan::address(0)); }, false},
    {"EngineLoss",
     [](AudioToolTest& t, const ToolWindow&) {
         t.engine->signal(SIGKILL);
         t.engine->wait();
     },
     true},
};

class QuitTest : public AudioToolTest,
                 public ::testing::WithParamInterface<std::tuple<QuitWay, bool>> {};

TEST_P(QuitTest, EndsWithStatusZeroAndOnePtStopOnlyWhenSending) {
    const auto& [way, sending] = GetParam();
    ToolWindow w = startTool();
    if (sending) {
        screen->click(w.start);
        EXPECT_EQ(describe(take(2)), "14/165 14/165 ");
    }
    way.quit(*this, w);
    if (sending && way.memberStays) {
        auto upToStop = until(kStop);
        ASSERT_FALSE(upToStop.empty());
        EXPECT_EQ(upToStop.back().type, kStop) << describe(upToStop);
        upToStop.pop_back();
        for (const Sent& d : upToStop) EXPECT_EQ(d.type, kGsm) << describe(upToStop);
    }
    EXPECT_EQ(tool->wait(30s), 0) << tool->err();
    // Once the tool has ended, everything it sent has arrived: nothing followed the PT_STOP,
    // and an idle tool sent nothing at all. Frames sent before member 1 was deleted may come.
    auto after = drain();
    if (!sending || way.memberStays) {
        EXPECT_EQ(describe(after), "");
    }
    for (const Sent& d : after) EXPECT_EQ(d.type, kGsm) << describe(after);
    // The server takes the window away once it has seen its client go.
    EXPECT_TRUE(eventually([&] { return screen->windowsNamed("RQaudio").empty(); }));
}

INSTANTIATE_TEST_SUITE_P(AudioTool, QuitTest,
                         ::testing::Combine(::testing::ValuesIn(kQuitWays),
                                            ::testing::Values(true, false)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "WhileSending" : "WhileIdle");
                         });

TEST_F(AudioToolTest, CodecChoiceWhileSendingChangesTheNextFrames) {
    ToolWindow w = startTool();
    screen->click(w.start);
    EXPECT_EQ(describe(take(2)), "14/165 14/165 ");
    struct Choice {
        std::string mnemonic;
        int type;
    };
    const Choice choices[] = {{"a", kAdpcm}, {"p", kPcm}, {"g", kGsm}};
    int previous = kGsm;
    for (const Choice& c : choices) {
        SCOPED_TRACE("choice " + c.mnemonic);
        chooseCodec(w, c.mnemonic);
        // Frames of the previous codec until the choice is taken, then only the new one.
        auto seen = until(c.type);
        ASSERT_FALSE(seen.empty());
        ASSERT_EQ(seen.back().type, c.type) << describe(seen);
        seen.pop_back();
        for (const Sent& d : seen) EXPECT_EQ(d.type, previous) << describe(seen);
        for (const Sent& d : take(3)) {
            EXPECT_EQ(d.type, c.type);
            EXPECT_EQ(d.payload, payloadOf(c.type));
        }
        previous = c.type;
    }
    fileMenu(w, "e");
    EXPECT_EQ(lastType(until(kStop)), kStop);
    EXPECT_EQ(tool->wait(30s), 0) << tool->err();
}

TEST_F(AudioToolTest, DeviceFollowsStartUpAndTheSliders) {
    ToolWindow w = startTool();
    // Start-up: rates, then speaker gains for volume 50, then input attenuations 127 (the
    // microphone slider shows 50 but the device keeps 127 until the slider moves).
    ASSERT_TRUE(eventually([&] { return deviceLog().size() >= 4; }));
    auto log = deviceLog();
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
              (std::vector<std::string>{"inrate 8000", "outrate 8000", "outgain 127 127",
                                        "inatten 127 127"}));

    struct Move {
        std::string name;
        Box ToolWindow::*scale;
        std::vector<std::string> keys;
        std::vector<std::string> expected;  // device lines, one per key
    };
    const Move moves[] = {
        // Home is position 0, Ctrl+Right a step of 10, End position 100.
        {"microphone",
         &ToolWindow::mic,
         {"Home", "ctrl+Right", "ctrl+Right", "ctrl+Right", "ctrl+Right", "ctrl+Right", "End"},
         {"inatten 255 255", "inatten 230 230", "inatten 204 204", "inatten 179 179",
          "inatten 153 153", "inatten 128 128", "inatten 0 0"}},
        {"volume",
         &ToolWindow::volume,
         {"End", "Home", "ctrl+Right", "ctrl+Right", "ctrl+Right", "ctrl+Right", "ctrl+Right"},
         {"outgain 254 254", "outgain 0 0", "outgain 25 25", "outgain 51 51", "outgain 76 76",
          "outgain 102 102", "outgain 127 127"}},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE(m.name);
        const std::string prefix = m.expected[0].substr(0, m.expected[0].find(' '));
        const Box& trough = w.*(m.scale);
        // A click in the trough left of the slider moves it a page (or, held long enough on a
        // busy machine, a few pages) down and gives the scale the keyboard. The keys then set
        // the slider from wherever that left it, and their lines come last.
        std::size_t before = deviceLog().size();
        screen->focus(w.shell);
        screen->click(trough.x + 6, trough.midY());
        ASSERT_TRUE(eventually([&] { return !deviceLines(prefix, before).empty(); }));
        for (const std::string& k : m.keys) screen->key(k);
        auto endsAsExpected = [&] {
            auto lines = deviceLines(prefix, before);
            return lines.size() > m.expected.size() &&
                   std::equal(m.expected.begin(), m.expected.end(),
                              lines.end() - long(m.expected.size()));
        };
        EXPECT_TRUE(eventually(endsAsExpected))
            << ::testing::PrintToString(deviceLines(prefix, before));
    }
    fileMenu(w, "e");
    EXPECT_EQ(tool->wait(30s), 0) << tool->err();
}

TEST_F(AudioToolTest, StatisticsOpensANewWindowEachTimeAndOkClosesOne) {
    ToolWindow w = startTool();
    fs::path shots = screenshotDir();
    if (!shots.empty()) screen->screenshot(w.shell, shots / "rqaudio.png");

    // Member 1 talks for a moment, so that the windows have a row to show.
    talk(15);
    EXPECT_TRUE(eventually([&] { return fs::exists(audio.path / "speaker1.wav"); }));

    // Every window opens at the same place, the newest on top, where a click lands.
    auto statWindows = [&] { return screen->stacked("Statistics"); };
    auto top = [&] {
        std::optional<StatWindow> found;
        eventually([&] {
            auto shells = statWindows();
            return !shells.empty() && (found = locateStatWindow(*screen, shells.back()));
        });
        if (!found) throw std::runtime_error("no statistics window to use");
        return *found;
    };
    for (std::size_t open = 1; open <= 2; ++open) {
        fileMenu(w, "s");
        ASSERT_TRUE(eventually([&] { return statWindows().size() == open; }))
            << statWindows().size() << " windows open, " << open << " expected";
    }
    const Window bottom = statWindows().front();

    // Update and Reset leave the windows and the tool as they were: a third window still
    // opens afterwards, so the clicks before it were handled.
    StatWindow second = top();
    if (!shots.empty()) screen->screenshot(second.shell, shots / "statistics.png");
    screen->click(second.update);
    screen->click(second.reset);
    talk(3);
    screen->click(second.update);
    fileMenu(w, "s");
    ASSERT_TRUE(eventually([&] { return statWindows().size() == 3; }));
    EXPECT_TRUE(tool->running());
    StatWindow third = top();
    EXPECT_NE(third.shell, second.shell);

    // OK closes the window it is in, and only that one.
    screen->click(third.ok);
    ASSERT_TRUE(eventually([&] { return statWindows().size() == 2; }));
    EXPECT_EQ(statWindows(), (std::vector<Window>{bottom, second.shell}));
    // A close request from the window manager closes just that window.
    screen->requestClose(bottom);
    ASSERT_TRUE(eventually([&] { return statWindows().size() == 1; }));
    EXPECT_EQ(statWindows(), std::vector<Window>{second.shell});

    // The tool goes on: it still sends on START.
    EXPECT_TRUE(tool->running());
    screen->click(w.start);
    EXPECT_EQ(describe(take(1)), "14/165 ");
    fileMenu(w, "e");
    EXPECT_EQ(lastType(until(kStop)), kStop);
    EXPECT_EQ(tool->wait(30s), 0) << tool->err();
    EXPECT_TRUE(eventually([&] { return statWindows().empty(); }));
}

TEST_F(AudioToolTest, WithoutAnAttachTheToolSaysAlreadyStartedAndEnds) {
    struct Case {
        std::string name;
        std::function<void(AudioToolTest&)> arrange;
    };
    const Case cases[] = {
        // The first tool holds the data port of the host.
        {"second tool on the host", [](AudioToolTest& t) { t.startTool(); }},
        {"no engine on the host",
         [](AudioToolTest& t) {
             t.tool.reset();
             t.engine->signal(SIGKILL);
             t.engine->wait();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        auto second = launchTool();
        EXPECT_EQ(second->wait(30s), 0) << second->err();
        EXPECT_EQ(second->err(), kAlreadyStarted);
        if (tool) {
            EXPECT_TRUE(tool->running());
        }
    }
}

TEST_F(AudioToolTest, EngineStartsTheToolWhichEndsWithTheEngine) {
    // An installation directory with the tool: the engine starts it with an empty argument
    // list, its environment (display, audio back end) inherited from the engine.
    TempDir install;
    fs::create_symlink(RQAUDIO_PATH, install.path / "RQaudio");
    startEngine(install.path);
    ASSERT_FALSE(HasFatalFailure());
    ToolWindow w = window();
    // The tool is the engine's only child (RQvideo is not installed).
    ASSERT_TRUE(eventually([&] { return engine->children().size() == 1; }));
    screen->click(w.start);
    EXPECT_EQ(describe(take(2)), "14/165 14/165 ");
    const pid_t started = engine->children()[0];
    // The framework ends the engine, which tells the tool to quit.
    korva->quit();
    auto upToStop = until(kStop);
    ASSERT_FALSE(upToStop.empty());
    EXPECT_EQ(upToStop.back().type, kStop) << describe(upToStop);
    EXPECT_EQ(engine->wait(30s), 0) << engine->err();
    EXPECT_TRUE(eventually([&] { return ended(started); })) << engine->err();
    // The server takes the window away once it has seen its client go.
    EXPECT_TRUE(eventually([&] { return screen->windowsNamed("RQaudio").empty(); }));
    EXPECT_EQ(describe(drain()), "");
}

}  // namespace
