// What a user meets on the terminal and in ps, with the real programs: the engine's line for a
// wrong command line, the audio tool as the engine starts it (its process name, its X resources,
// its line for a sound server it cannot reach or a ZEF_AUDIO it does not know), and the
// recorder attached to an engine, which takes no part in multicast. Each test runs in network
// namespaces of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "audio/Plugin_procs.h"
#include "lib/rtp.h"
#include "lib/wire.h"
#include "recorder/recording_index.h"
#include "tests/net.h"
#include "tests/virtual_screen.h"  // Xlib last among the project's headers

using namespace harness;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------
// The engine started by hand

// A command line that is not four arguments gets the usage, on one line and without the
// "Success" of an error that did not happen; the engine ends with status 0 as before.
TEST(EngineCommandLine, AWrongArgumentCountSaysTheUsage) {
    enterFreshNetns();  // the engine binds its fixed control port before it reads its arguments
    const std::vector<std::string> cases[] = {{}, {"1", "2", "3"}, {"1", "2", "3", "4", "5"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        Process engine(ENGINE_PATH, args);
        EXPECT_EQ(engine.wait(), 0);
        EXPECT_EQ(engine.err(),
                  "invalid arguments: usage: engine AID SID AT PORT (korva starts it; see "
                  "engine(8))\n");
        EXPECT_EQ(engine.out(), "");
    }
}

// ---------------------------------------------------------------------------------------------
// The audio tool as the engine starts it

// The output of ps for one process and one field, without the trailing line end.
std::string psField(pid_t pid, const std::string& field) {
    auto ps = launch("/usr/bin/ps", {"-o", field + "=", "-p", std::to_string(pid)});
    ps->wait(30s);
    std::string out = ps->out();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The engine starts the tool with an empty argument list. The tool still shows as "RQaudio" in
// every form of ps (command line and short name), takes its X resources by the instance name
// RQaudio and class "Audio plugin", and says on the terminal it shares with the engine why it has
// no microphone: here no sound server listens where PULSE_SERVER points. A ZEF_AUDIO it does not
// know is said as well, and the default device is used.
TEST(ToolStartedByTheEngine, IsNamedRQaudioAndSaysWhyItHasNoMicrophone) {
    enterFreshNetns();
    TempDir install, files;
    fs::create_symlink(RQAUDIO_PATH, install.path / "RQaudio");
    const std::string nowhere = "unix:" + (files.path / "no-server-here.sock").string();
    const fs::path resources = files.path / "resources";
    std::ofstream(resources) << "RQaudio.geometry: 517x333\n";
    const std::string noMicrophone =
        "Port opening error: microphone: cannot connect to the PulseAudio server " + nowhere +
        " (PULSE_SERVER): Connection refused; nothing is sent, tried again every second after "
        "START\n";

    struct Case {
        const char* zefAudio;  // null: not set
        std::string alsoSaid;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"alsa", "Audio: ZEF_AUDIO=alsa is not pulse, file:DIR or null; pulse is used\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zefAudio ? c.zefAudio : "ZEF_AUDIO not set");
        VirtualScreen screen;
        FakeKorva korva;
        Env env = {{"ZEF_PATH", install.path.string()},
                   {"DISPLAY", screen.name()},
                   {"PULSE_SERVER", nowhere},
                   {"XENVIRONMENT", resources.string()}};
        if (c.zefAudio) env.push_back({"ZEF_AUDIO", c.zefAudio});
        if (!c.zefAudio) unsetenv("ZEF_AUDIO");
        auto engine = launch(ENGINE_PATH, {"1", "2", "3", std::to_string(korva.port())}, env);
        ASSERT_EQ(korva.accept().size(), 12u) << engine->err();
        korva.newSession(1, htonl(INADDR_LOOPBACK));
        ASSERT_TRUE(korva.sync());
        ToolWindow w = waitForToolWindow(screen);
        ASSERT_TRUE(eventually([&] { return engine->children().size() == 1; }));
        const pid_t tool = engine->children()[0];

        EXPECT_EQ(slurp("/proc/" + std::to_string(tool) + "/cmdline"), std::string("RQaudio", 8));
        EXPECT_EQ(slurp("/proc/" + std::to_string(tool) + "/comm"), "RQaudio\n");
        EXPECT_EQ(psField(tool, "args"), "RQaudio");
        EXPECT_EQ(psField(tool, "comm"), "RQaudio");

        XClassHint hint{};
        ASSERT_TRUE(XGetClassHint(screen.display(), w.shell, &hint));
        EXPECT_STREQ(hint.res_name, "RQaudio");
        EXPECT_STREQ(hint.res_class, "Audio plugin");
        XFree(hint.res_name);
        XFree(hint.res_class);
        XWindowAttributes shell{};
        ASSERT_TRUE(XGetWindowAttributes(screen.display(), w.shell, &shell));
        EXPECT_EQ(shell.width, 517) << "the tool's resource file was not read";
        EXPECT_EQ(shell.height, 333);

        ASSERT_TRUE(eventually([&] {
            return engine->err().find(noMicrophone) != std::string::npos;
        })) << engine->err();
        const std::string said = engine->err();
        EXPECT_EQ(said, c.alsoSaid + noMicrophone);

        korva.quit();
        EXPECT_EQ(engine->wait(), 0);
        EXPECT_TRUE(eventually([&] { return ended(tool); }));
    }
}

// ---------------------------------------------------------------------------------------------
// The recorder attached to an engine

// A PCM datagram of the member with handle ssrc, as a tool copies it to the recorder.
std::vector<uint8_t> pcmDatagram(uint16_t seq, uint32_t ssrc) {
    std::vector<uint8_t> d(kRtpHeaderSize + std::size_t(kPcmPayload), 0);
    d[0] = 0x80;
    d[1] = uint8_t(PT_PCM);
    put16(&d[2], seq);
    put32(&d[4], 1000u + seq * 800u);
    put32(&d[8], ssrc);
    return d;
}

// rqrecord attaches to the engine as a tool does, but sends nothing: when the engine tells it
// which member this host is, it neither joins the session's multicast group nor says anything
// about multicast on the terminal it shares with korva, whether or not the host can take part
// in multicast (on a host that cannot, joining used to end the recorder).
TEST(RecorderAttachedToAnEngine, TakesNoPartInMulticast) {
    enterFreshNetns();
    struct Case {
        const char* name;
        bool lan;  // a host on an Ethernet segment, else one with loopback only
    };
    for (const Case& c : {Case{"loopback only", false}, Case{"on a LAN", true}}) {
        SCOPED_TRACE(c.name);
        std::optional<Lan> lan;
        std::optional<InNamespace> in;
        if (c.lan) {
            lan.emplace(1);
            in.emplace(lan->ns(0));
        }
        TempDir noTools, out;
        FakeKorva korva;
        auto engine = launch(ENGINE_PATH, {"1", "2", "3", std::to_string(korva.port())},
                             {{"ZEF_PATH", noTools.path.string()}});
        ASSERT_EQ(korva.accept().size(), 12u) << engine->err();
        korva.newSession(1, c.lan ? Lan::address(0) : htonl(INADDR_LOOPBACK));
        korva.newPart(ipv4("10.31.0.2"));  // handle 1
        ASSERT_TRUE(korva.sync());
        auto recorder = launch(RQRECORD_PATH, {out.path.string()});
        Fd s(socket(AF_INET, SOCK_DGRAM, 0));

        // A member's address is in the index once the recorder has heard the member and knows
        // the member from the engine.
        uint16_t seq = 0;
        auto indexed = [&](uint32_t handle, const char* address) {
            return eventually([&] {
                sendDatagram(s.get(), htonl(INADDR_LOOPBACK), 55555, pcmDatagram(seq++, handle));
                auto index = recording::parseIndex(slurp(out.path / "index.txt"));
                return index && index->members.count(int(handle)) &&
                       index->members[int(handle)].address == ipv4(address);
            });
        };
        // Once handle 1 is known, the engine has sent the recorder the members and then this
        // host's member: a member that joins later reaches it after that.
        ASSERT_TRUE(indexed(1, "10.31.0.2")) << recorder->out() << recorder->err();
        korva.newPart(ipv4("10.31.0.3"));  // handle 2
        ASSERT_TRUE(korva.sync());
        ASSERT_TRUE(indexed(2, "10.31.0.3")) << recorder->out() << recorder->err();

        EXPECT_TRUE(recorder->running()) << recorder->out() << recorder->err();
        recorder->signal(SIGTERM);
        EXPECT_EQ(recorder->wait(10s), 0) << recorder->err();
        // Read once it ended: its standard output, a file here, is written in blocks.
        EXPECT_EQ(recorder->out().find("multicast"), std::string::npos) << recorder->out();
        EXPECT_EQ(recorder->err(), "");
        korva.quit();
        EXPECT_EQ(engine->wait(), 0) << engine->err();
    }
}

}  // namespace
