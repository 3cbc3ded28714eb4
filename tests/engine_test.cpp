// The engine program as the framework and the media tools see it: registration, session events,
// notifications to attached applications, refusals, shutdown and robustness. Every test runs the
// real binary in a network namespace of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "lib/host.h"
#include "tests/harness.h"

using namespace harness;

namespace {

const uint32_t kHostA = ipv4("10.1.0.1");
const uint32_t kHostB = ipv4("10.1.0.2");
const uint32_t kHostC = ipv4("10.1.0.3");
const uint32_t kHostD = ipv4("10.1.0.4");

class EngineTest : public ::testing::Test {
  public:
    void SetUp() override {
        enterFreshNetns();
        korva.emplace();
    }

    // Starts the engine with the usual arguments and takes its registration.
    void start(std::vector<std::pair<std::string, std::string>> env = {}) {
        if (env.empty()) env = {{"ZEF_PATH", tools.path.string()}};
        engine.emplace(ENGINE_PATH, std::vector<std::string>{"1", "2", "3", port()}, env);
        ASSERT_EQ(korva->accept().size(), 12u) << engine->err();
    }

    std::string port() const { return std::to_string(korva->port()); }

    // An application attached and synchronised: once the framework's echo returns after the
    // attach has been handled, every notification due to it has been written.
    std::unique_ptr<FakeApp> attach() {
        auto app = std::make_unique<FakeApp>();
        app->attach();
        // The attach is read before the framework channel in the engine's pass, or in an
        // earlier pass; a second echo makes sure the connection was accepted first.
        EXPECT_TRUE(korva->sync());
        EXPECT_TRUE(korva->sync());
        return app;
    }

    // Ends the engine through the framework and checks the orderly exit.
    void finish() {
        korva->quit();
        EXPECT_EQ(engine->wait(), 0) << engine->err();
    }

    TempDir tools;  // installation directory without programs
    std::unique_ptr<FakeApp> stalled;
    std::optional<FakeKorva> korva;
    std::optional<Process> engine;
};

TEST_F(EngineTest, RegistersWithTheThreeIdentifiersBigEndian) {
    struct Case {
        std::vector<std::string> args;  // AID, SID, AT; the port comes last
        int portOffset;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {{"1", "2", "3"}, 0, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
        // Parsed like atoi; a port above 65535 keeps its low 16 bits.
        {{"258", "x", "-1"}, 65536, {0, 0, 1, 2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.push_back(std::to_string(korva->port() + c.portOffset));
        Process e(ENGINE_PATH, args, {{"ZEF_PATH", tools.path.string()}});
        const std::vector<uint8_t> registration = korva->accept();
        korva->quit();
        EXPECT_EQ(e.wait(), 0) << e.err();
        EXPECT_EQ(registration, c.expected) << args[0] << ": " << e.err();
    }
}

TEST_F(EngineTest, BadCommandLinesEndTheEngineWithStatusZero) {
    struct Case {
        std::vector<std::string> args;
        std::string prefix;
    };
    const Case cases[] = {
        {{"1", "2", "3"}, "invalid arguments: "},
        {{"1", "2", "3", "4", "5"}, "invalid arguments: "},
        {{"1", "2", "3", "notaport"}, "connect: "},
    };
    for (const auto& c : cases) {
        Process e(ENGINE_PATH, c.args, {{"ZEF_PATH", tools.path.string()}});
        EXPECT_EQ(e.wait(), 0) << e.err();
        std::string err = e.err();
        EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST_F(EngineTest, WithoutZefPathStartsNothingAndQuits) {
    unsetenv("ZEF_PATH");
    engine.emplace(ENGINE_PATH, std::vector<std::string>{"1", "2", "3", port()},
                   std::vector<std::pair<std::string, std::string>>{});
    ASSERT_EQ(korva->accept().size(), 12u) << engine->err();
    EXPECT_EQ(engine->wait(), 0) << engine->err();
    EXPECT_EQ(engine->out(), "ZEF_PATH environment variable not set, quitting...\n");
    EXPECT_FALSE(korva->read(2s));  // channel closed
}

// The tools get an empty argument list and none of the engine's descriptors: a tool holding the
// engine's port or its framework channel would keep an engine that died looking alive.
TEST_F(EngineTest, StartsBothMediaToolsWithAnEmptyArgumentList) {
    for (const char* name : {"RQaudio", "RQvideo"}) fs::copy_file(ARGPROBE_PATH, tools.path / name);
    start({{"ZEF_PATH", tools.path.string()}, {"ARGPROBE_DIR", tools.path.string()}});
    korva->newSession(1, kHostA);  // the tools start with the framework's first Event
    for (const char* name : {"RQaudio", "RQvideo"}) {
        fs::path out = tools.path / (std::string(name) + ".out");
        EXPECT_TRUE(eventually([&] { return !slurp(out).empty(); })) << name << engine->err();
        std::string seen = slurp(out);
        // The kernel may present an empty list as one empty argument.
        EXPECT_TRUE(seen == "argc=0 argv0=[(null)]\nfds=[]\n" ||
                    seen == "argc=1 argv0=[]\nfds=[]\n")
            << name << ": " << seen;
    }
    finish();
}

// The framework sends the session as soon as the engine has registered, and a tool that attached
// before the engine read it would be told to quit by it: on a busy machine a tool started at once
// can win that race. The tools start once the first Event is there to be read.
TEST_F(EngineTest, ToolsStartOnceTheFrameworkHasSentItsFirstEvent) {
    fs::copy_file(ARGPROBE_PATH, tools.path / "RQaudio");
    start({{"ZEF_PATH", tools.path.string()}, {"ARGPROBE_DIR", tools.path.string()}});
    const fs::path out = tools.path / "RQaudio.out";
    std::this_thread::sleep_for(200ms);  // a framework a little slow to send the session
    EXPECT_EQ(slurp(out), "") << "the tool started before the session came";
    korva->newSession(1, kHostA);
    EXPECT_TRUE(eventually([&] { return !slurp(out).empty(); })) << engine->err();
    finish();
}

TEST_F(EngineTest, ToolsThatCannotBeStartedEndAtOnce) {
    start();  // the installation directory holds no programs
    // The tools start with the framework's first Event; a child that failed to start must not
    // live on as a second engine.
    EXPECT_TRUE(korva->sync());
    EXPECT_TRUE(eventually([&] { return engine->children().empty(); })) << engine->err();
    auto app = attach();
    korva->newSession(1, kHostA);
    EXPECT_EQ(app->take(3), (std::vector<std::string>{"QUIT", "LOCAL 0", "ADD 0"}));
    EXPECT_EQ(engine->err(), "");
    finish();
}

TEST_F(EngineTest, RunsWithoutTheToolsAndRefusesAnOverlongInstallationPath) {
    std::string longDir = "/" + std::string(95, 'd');
    start({{"ZEF_PATH", longDir}});
    EXPECT_TRUE(korva->sync());
    EXPECT_NE(engine->err().find("Engine: ZEF_PATH too long, RQaudio not started\n"),
              std::string::npos)
        << engine->err();
    finish();
}

TEST_F(EngineTest, SecondEngineCannotBindAndQuits) {
    start();
    FakeKorva other;
    Process second(ENGINE_PATH, {"1", "2", "3", std::to_string(other.port())},
                   {{"ZEF_PATH", tools.path.string()}});
    EXPECT_EQ(second.wait(), 0) << second.err();
    EXPECT_EQ(second.err(), "Engine: can't bind daemon socket\n");
    finish();
}

TEST_F(EngineTest, AnEngineStartsRightAfterTheLastOneEnded) {
    // The engine closes its applications' connections itself, so their ends on port 5000 linger
    // for a while after it has gone.
    start();
    auto app = attach();
    finish();
    korva.emplace();
    start();
    finish();
}

TEST_F(EngineTest, RefusedFirstMessagesCloseTheConnection) {
    struct Case {
        std::string name;
        std::function<void(FakeApp&)> act;
        std::string diagnostic;
    };
    const Case cases[] = {
        {"manager attach", [](FakeApp& a) { a.send(TAG_MANAGER_ATTACH); },
         "Engine: Unknown new tag\n"},
        {"engine connect", [](FakeApp& a) { a.send(TAG_ENGINE_CONNECT); },
         "Engine: Unknown new tag\n"},
        {"app data", [](FakeApp& a) { a.send(TAG_APP_DATA, std::vector<uint8_t>(15)); },
         "Engine: Unknown new tag\n"},
        {"empty connection", [](FakeApp& a) { shutdown(a.fd(), SHUT_WR); },
         "Engine: connection broken\n"},
        {"attach without port", [](FakeApp& a) { a.send(TAG_APP_ATTACH, {0x31}); },
         "Engine: attach message too short, refused\n"},
        {"huge length",
         [](FakeApp& a) {
             auto h = wireHeader(TAG_APP_ATTACH, 0x7FFFFFFF);
             writeAll(a.fd(), h.data(), int(h.size()));
         },
         "Engine: message too long (2147483647 bytes), connection closed\n"},
    };
    start();
    korva->newSession(1, htonl(INADDR_LOOPBACK));
    for (const auto& c : cases) {
        FakeApp app;
        c.act(app);
        EXPECT_TRUE(app.closedByPeer()) << c.name;
        EXPECT_TRUE(app.received.empty()) << c.name;
        ASSERT_TRUE(korva->sync());
        std::string err = engine->err();
        EXPECT_NE(err.find(c.diagnostic), std::string::npos) << c.name << ": " << err;
    }
    // The engine still serves applications afterwards.
    auto app = attach();
    EXPECT_EQ(app->take(2), (std::vector<std::string>{"ADD 0", "LOCAL 0"}));
    finish();
}

TEST_F(EngineTest, UnknownApplicationTagsAreReportedAndTheApplicationStays) {
    start();
    auto app = attach();
    app->send(99);
    app->send(TAG_APP_ATTACH, {0x31, 0x17});
    app->send(TAG_APP_PRIORITY_DATA, {1, 2, 3});  // too short to name a destination
    // The engine reads one message of an application per pass; one echo returns per pass.
    for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(korva->sync());
    korva->newSession(1, kHostA);
    EXPECT_EQ(app->take(3), (std::vector<std::string>{"QUIT", "LOCAL 0", "ADD 0"}));
    EXPECT_EQ(engine->err(),
              "Engine: Unknown application tag 99\n"
              "Engine: Unknown application tag 63\n"
              "Engine: priority data too short, dropped\n");
    finish();
}

TEST_F(EngineTest, AttachingApplicationLearnsMembersThenItsHandle) {
    start();
    korva->newSession(2, kHostA);
    korva->newPart(kHostB);
    ASSERT_TRUE(korva->sync());
    auto app = attach();
    EXPECT_EQ(app->take(3), (std::vector<std::string>{"ADD 0", "ADD 1", "LOCAL 1"}));
    ASSERT_EQ(app->received.size(), 3u);
    const uint32_t hosts[] = {kHostA, kHostB};
    for (int h = 0; h < 2; ++h) {
        const Message& m = app->received[std::size_t(h)];
        ASSERT_EQ(m.payload.size(), kMemberRecordSize);
        MemberRecord r = unpackMember(std::span<const uint8_t, kMemberRecordSize>(m.payload));
        EXPECT_EQ(r.handle, h);
        EXPECT_EQ(nameIn(r.userName), "user");
        EXPECT_EQ(r.hostAddress, hosts[h]);
    }
    EXPECT_TRUE(app->silent());
    finish();
}

TEST_F(EngineTest, ApplicationAttachedBeforeAnySessionHearsNothing) {
    start();
    auto app = attach();
    EXPECT_TRUE(app->silent());
    finish();
}

// Sends the framework events, then checks what an attached application receives.
struct SessionCase {
    std::string name;
    std::function<void(FakeKorva&)> before;  // events before the application attaches
    std::function<void(FakeKorva&)> events;  // events after it attached
    std::vector<std::string> expected;       // what the application receives for the latter
};

void PrintTo(const SessionCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionEvents : public EngineTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionEvents, ReachEveryApplicationInOrder) {
    const SessionCase& c = GetParam();
    start();
    c.before(*korva);
    ASSERT_TRUE(korva->sync());
    auto first = attach();
    auto second = attach();
    for (auto* app : {first.get(), second.get()}) {
        while (app->next(100ms)) {
        }
        app->received.clear();
    }
    c.events(*korva);
    ASSERT_TRUE(korva->sync());
    for (auto* app : {first.get(), second.get()}) {
        EXPECT_EQ(app->take(c.expected.size()), c.expected);
        EXPECT_TRUE(app->silent());
        // Messages of an engine whose session was never created carry session id 0, and name
        // the engine's user and host.
        for (const Message& m : app->received) {
            EXPECT_EQ(m.header.sessionId, 0);
            EXPECT_EQ(nameIn(m.header.sender.userName), loginName().substr(0, 19));
            EXPECT_EQ(m.header.sender.hostAddress, ownHostAddress());
        }
    }
    finish();
}

INSTANTIATE_TEST_SUITE_P(
    Engine, SessionEvents,
    ::testing::Values(SessionCase{"NewSession",
                                  [](FakeKorva&) {},
                                  [](FakeKorva& k) { k.newSession(3, kHostA); },
                                  {"QUIT", "LOCAL 2", "ADD 0"}},
                      SessionCase{"NewSessionWithoutLocalMember",
                                  [](FakeKorva&) {},
                                  [](FakeKorva& k) { k.newSession(0, kHostA); },
                                  {"QUIT", "LOCAL -1", "ADD 0"}},
                      SessionCase{"NewSessionReplacesTheOldOne",
                                  [](FakeKorva& k) {
                                      k.newSession(1, kHostA);
                                      k.newPart(kHostB);
                                      k.newPart(kHostC);
                                  },
                                  [](FakeKorva& k) { k.newSession(2, kHostD); },
                                  {"DELETE 1", "DELETE 2", "QUIT", "LOCAL 1", "ADD 0"}},
                      SessionCase{"ParticipantsJoinInOrder",
                                  [](FakeKorva& k) { k.newSession(1, kHostA); },
                                  [](FakeKorva& k) {
                                      k.newPart(kHostB);
                                      k.newPart(kHostC);
                                  },
                                  {"ADD 1", "ADD 2"}},
                      SessionCase{"DuplicateHostIsRefused",
                                  [](FakeKorva& k) { k.newSession(1, kHostA); },
                                  [](FakeKorva& k) {
                                      k.newPart(kHostB);
                                      k.newPart(kHostB);
                                      k.newPart(kHostA);
                                  },
                                  {"ADD 1"}},
                      SessionCase{"ParticipantBeforeAnySessionIsRefused",
                                  [](FakeKorva&) {},
                                  [](FakeKorva& k) { k.newPart(kHostB); },
                                  {}},
                      SessionCase{"LeaveRemovesTheLocalMemberToo",
                                  [](FakeKorva& k) {
                                      k.newSession(1, kHostA);
                                      k.newPart(kHostB);
                                  },
                                  [](FakeKorva& k) { k.deletePart(kHostA); },
                                  {"DELETE 0"}},
                      SessionCase{"JoinAfterLeaveTakesTheLowestFreeHandle",
                                  [](FakeKorva& k) {
                                      k.newSession(1, kHostA);
                                      k.newPart(kHostB);
                                      k.newPart(kHostC);
                                  },
                                  [](FakeKorva& k) {
                                      k.deletePart(kHostB);
                                      k.newPart(kHostD);
                                      k.newPart(kHostB);
                                  },
                                  {"DELETE 1", "ADD 1", "ADD 3"}},
                      SessionCase{"FullTableRefusesTheTwentyFirst",
                                  [](FakeKorva& k) { k.newSession(1, kHostA); },
                                  [](FakeKorva& k) {
                                      for (int i = 2; i <= 21; ++i)
                                          k.newPart(ipv4(("10.2.0." + std::to_string(i)).c_str()));
                                  },
                                  [] {
                                      std::vector<std::string> adds;
                                      for (int h = 1; h < 20; ++h)
                                          adds.push_back("ADD " + std::to_string(h));
                                      return adds;
                                  }()},
                      SessionCase{"MemberNumberTwentyIsTheLastLocalHandle",
                                  [](FakeKorva&) {},
                                  [](FakeKorva& k) { k.newSession(20, kHostA); },
                                  {"QUIT", "LOCAL 19", "ADD 0"}},
                      SessionCase{"MemberNumberBeyondTheTableIsRefused",
                                  [](FakeKorva& k) { k.newSession(1, kHostA); },
                                  [](FakeKorva& k) {
                                      k.newSession(21, kHostB);
                                      k.newSession(64, kHostB);
                                      k.newSession(255, kHostB);
                                      k.newPart(kHostC);
                                  },
                                  {"ADD 1"}},
                      SessionCase{"UnknownAndEmptyEventsChangeNothing",
                                  [](FakeKorva& k) { k.newSession(1, kHostA); },
                                  [](FakeKorva& k) {
                                      k.send(7, {'A', 1, 2, 3, 4});
                                      k.send(7, {});
                                      k.send(7, {0x3D, 10, 1});  // participant event cut short
                                  },
                                  {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, EchoesType51BeforeActingOnIt) {
    start();
    auto app = attach();
    korva->send(51, {'a', 'b'});
    auto echo = korva->read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->type, 51);
    EXPECT_EQ(echo->data, (std::vector<uint8_t>{'a', 'b'}));
    std::vector<uint8_t> session = FakeKorva::withAddress({0x3C, 1}, kHostA);
    korva->send(51, session);
    echo = korva->read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, session);
    EXPECT_EQ(app->take(3), (std::vector<std::string>{"QUIT", "LOCAL 0", "ADD 0"}));
    finish();
}

TEST_F(EngineTest, EveryOrderlyEndTellsApplicationsToQuitAndExitsZero) {
    struct Case {
        std::string name;
        std::function<void(EngineTest&)> end;
        std::string stdoutText;
    };
    const Case cases[] = {
        {"framework quit", [](EngineTest& t) { t.korva->quit(); }, ""},
        {"SIGINT", [](EngineTest& t) { t.engine->signal(SIGINT); }, ""},
        {"SIGINT while a peer stalls mid-message",
         [](EngineTest& t) {
             t.stalled = std::make_unique<FakeApp>();
             auto h = wireHeader(TAG_APP_ATTACH, 2);
             writeAll(t.stalled->fd(), h.data(), 10);
             std::this_thread::sleep_for(300ms);  // let the engine take the first part
             t.engine->signal(SIGINT);
         },
         ""},
        {"channel closed", [](EngineTest& t) { t.korva->close(); },
         "Manager: error reading Korva message, exiting..."},
        {"negative event length", [](EngineTest& t) { t.korva->sendRaw(1, -5, {}); },
         "Manager: error reading Korva message, exiting..."},
        {"huge event length",
         [](EngineTest& t) {
             t.korva->sendRaw(1, 0x7FFFFFFF, {1, 2});
         },
         "Manager: error reading Korva message, exiting..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enterFreshNetns();
        korva.emplace();
        start();
        auto first = attach();
        auto second = attach();
        c.end(*this);
        for (auto* app : {first.get(), second.get()}) {
            auto m = app->next();
            ASSERT_TRUE(m);
            EXPECT_EQ(describe(*m), "QUIT");
            EXPECT_EQ(m->header.length, 0);
            EXPECT_TRUE(app->closedByPeer());
        }
        EXPECT_EQ(engine->wait(), 0) << engine->err();
        EXPECT_EQ(engine->out(), c.stdoutText);
    }
}

TEST_F(EngineTest, DetachFreesTheSlotAndTwentyOneApplicationsDoNotFit) {
    start();
    korva->newSession(1, kHostA);
    std::vector<std::unique_ptr<FakeApp>> apps;
    for (int i = 0; i < 20; ++i) {
        apps.push_back(attach());
        EXPECT_EQ(apps.back()->take(2), (std::vector<std::string>{"ADD 0", "LOCAL 0"}));
    }
    FakeApp extra;
    extra.attach();
    EXPECT_TRUE(extra.closedByPeer());
    apps[7]->detach();
    EXPECT_TRUE(apps[7]->closedByPeer());
    auto late = attach();
    EXPECT_EQ(late->take(2), (std::vector<std::string>{"ADD 0", "LOCAL 0"}));
    korva->newPart(kHostB);
    ASSERT_TRUE(korva->sync());
    EXPECT_EQ(late->take(1), (std::vector<std::string>{"ADD 1"}));
    EXPECT_EQ(apps[0]->take(1), (std::vector<std::string>{"ADD 1"}));
    finish();
}

TEST_F(EngineTest, ManyAttachesAndDetachesLeaveNoDescriptorBehind) {
    start();
    korva->newSession(1, kHostA);
    ASSERT_TRUE(korva->sync());
    int before = engine->openDescriptors();
    for (int round = 0; round < 1000; ++round) {
        std::vector<std::unique_ptr<FakeApp>> apps;
        for (int i = 0; i < 20; ++i) {
            apps.push_back(std::make_unique<FakeApp>());
            apps.back()->attach();
            ASSERT_EQ(apps.back()->take(2), (std::vector<std::string>{"ADD 0", "LOCAL 0"}));
        }
        for (std::size_t i = 0; i < apps.size(); ++i) {
            if (i % 2)
                apps[i]->detach();
            else
                apps[i]->close();  // vanishing without a word counts the same
        }
        for (auto& app : apps)
            if (app->fd() >= 0) {
                ASSERT_TRUE(app->closedByPeer());
            }
    }
    ASSERT_TRUE(korva->sync());
    ASSERT_TRUE(korva->sync());
    EXPECT_EQ(engine->openDescriptors(), before);
    finish();
}

TEST_F(EngineTest, BrokenApplicationsAreDroppedAndTheEngineGoesOn) {
    struct Case {
        std::string name;
        std::function<void(FakeApp&)> act;
    };
    const Case cases[] = {
        {"vanishes mid-header",
         [](FakeApp& a) {
             auto h = wireHeader(TAG_APP_DETACH, 4);
             writeAll(a.fd(), h.data(), 30);
             a.close();
         }},
        {"vanishes mid-payload",
         [](FakeApp& a) {
             auto h = wireHeader(TAG_APP_PRIORITY_DATA, 40);
             writeAll(a.fd(), h.data(), int(h.size()));
             writeAll(a.fd(), h.data(), 10);
             a.close();
         }},
        {"announces 2^31-1 bytes",
         [](FakeApp& a) {
             auto h = wireHeader(TAG_APP_PRIORITY_DATA, 0x7FFFFFFF);
             writeAll(a.fd(), h.data(), int(h.size()));
         }},
    };
    start();
    korva->newSession(1, kHostA);
    for (const auto& c : cases) {
        auto app = attach();
        ASSERT_EQ(app->take(2), (std::vector<std::string>{"ADD 0", "LOCAL 0"}));
        c.act(*app);
        if (app->fd() >= 0) {
            EXPECT_TRUE(app->closedByPeer()) << c.name;
        }
        ASSERT_TRUE(korva->sync()) << c.name;
    }
    // All three slots were freed: twenty applications still fit.
    std::vector<std::unique_ptr<FakeApp>> apps;
    for (int i = 0; i < 20; ++i) {
        apps.push_back(attach());
        EXPECT_EQ(apps.back()->take(2), (std::vector<std::string>{"ADD 0", "LOCAL 0"}));
    }
    finish();
}

TEST_F(EngineTest, PriorityDataFromAnApplicationGoesNowhere) {
    start();
    korva->newSession(2, kHostA);
    auto app = attach();
    ASSERT_EQ(app->take(2), (std::vector<std::string>{"ADD 0", "LOCAL 1"}));
    for (int32_t destination : {0, 1, -1, 5}) {
        std::vector<uint8_t> record(15 + 3);
        put32(&record[4], uint32_t(destination));
        app->send(TAG_APP_PRIORITY_DATA, record);
    }
    ASSERT_TRUE(korva->sync());
    EXPECT_TRUE(app->silent());
    EXPECT_EQ(engine->err(), "");
    finish();
}

TEST_F(EngineTest, AttachFromAnotherHostIsRefused) {
    // A second namespace joined by a veth pair plays the other host.
    std::string ns = "rqtest" + std::to_string(getpid());
    run("ip netns add " + ns);
    struct Cleanup {
        std::string ns;
        ~Cleanup() { std::system(("ip netns del " + ns + " 2>/dev/null").c_str()); }
    } cleanup{ns};
    run("ip link add rqa type veth peer name rqb netns " + ns);
    run("ip addr add 10.9.0.1/24 dev rqa && ip link set rqa up");
    run("ip -n " + ns + " addr add 10.9.0.2/24 dev rqb && ip -n " + ns + " link set rqb up");
    start();
    korva->newSession(1, kHostA);

    // A socket made inside the other namespace stays there.
    Fd home(open("/proc/self/ns/net", O_RDONLY));
    Fd other(open(("/run/netns/" + ns).c_str(), O_RDONLY));
    ASSERT_EQ(setns(other.get(), CLONE_NEWNET), 0);
    int remoteSocket = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(setns(home.get(), CLONE_NEWNET), 0);

    FakeApp stranger(ipv4("10.9.0.1"), remoteSocket);
    stranger.attach();
    EXPECT_TRUE(stranger.closedByPeer());
    EXPECT_TRUE(stranger.received.empty());
    ASSERT_TRUE(korva->sync());
    EXPECT_EQ(engine->err(), "Engine: attach from another host refused\n");

    // The host's own address on that link is local and accepted.
    FakeApp local(ipv4("10.9.0.1"));
    local.attach();
    EXPECT_EQ(local.take(2), (std::vector<std::string>{"ADD 0", "LOCAL 0"}));
    finish();
}

// A peer that stops in the middle of a message, or crawls through it, holds up neither the
// framework's Events nor a tool that attaches; once its time is up the engine lets it go.
struct StallCase {
    std::string name;
    bool attached;        // the stalling peer is an attached application, else a new connection
    bool crawling;        // sends a byte at a time (never a whole header), else stops at once
    std::string goodbye;  // what the engine reports when it lets the peer go
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class StalledPeers : public EngineTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledPeers, HoldUpNeitherJoinsNorAttaches) {
    const StallCase& c = GetParam();
    start();
    korva->newSession(1, kHostA);
    auto member = attach();
    ASSERT_EQ(member->take(2), (std::vector<std::string>{"ADD 0", "LOCAL 0"}));
    std::unique_ptr<FakeApp> staller = c.attached ? attach() : std::make_unique<FakeApp>();
    if (c.attached) {
        ASSERT_EQ(staller->take(2), (std::vector<std::string>{"ADD 0", "LOCAL 0"}));
    }
    auto header = wireHeader(c.attached ? TAG_APP_DETACH : TAG_APP_ATTACH, 4);
    std::atomic<bool> stop{false};
    std::thread crawler;
    if (c.crawling) {
        crawler = std::thread([&, fd = staller->fd()] {
            for (std::size_t i = 0; i + 1 < header.size() && !stop; ++i) {
                send(fd, &header[i], 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(150ms);
            }
        });
    } else {
        ASSERT_EQ(send(staller->fd(), header.data(), 20, MSG_NOSIGNAL), 20);
    }
    std::this_thread::sleep_for(300ms);  // the engine has the first bytes

    korva->newPart(kHostB);
    EXPECT_EQ(member->take(1), (std::vector<std::string>{"ADD 1"}));
    auto newcomer = attach();
    EXPECT_EQ(newcomer->take(3), (std::vector<std::string>{"ADD 0", "ADD 1", "LOCAL 0"}));

    if (c.attached) {
        EXPECT_EQ(staller->take(1), (std::vector<std::string>{"ADD 1"}));
    }
    EXPECT_TRUE(staller->closedByPeer(20s));
    stop = true;
    if (crawler.joinable()) crawler.join();
    ASSERT_TRUE(korva->sync());
    EXPECT_NE(engine->err().find(c.goodbye), std::string::npos) << engine->err();
    // A dropped application's slot is free again, and it hears of nothing more.
    korva->newPart(kHostC);
    EXPECT_EQ(member->take(1), (std::vector<std::string>{"ADD 2"}));
    EXPECT_EQ(newcomer->take(1), (std::vector<std::string>{"ADD 2"}));
    finish();
}

INSTANTIATE_TEST_SUITE_P(
    Engine, StalledPeers,
    ::testing::Values(
        StallCase{"NewConnectionStopsMidHeader", false, false,
                  "Engine: no whole first message within 5 s, connection closed\n"},
        StallCase{"NewConnectionCrawls", false, true,
                  "Engine: no whole first message within 5 s, connection closed\n"},
        StallCase{"ApplicationStopsMidHeader", true, false,
                  "Engine: message of the application in slot 1 not whole within 5 s, "
                  "connection closed\n"},
        StallCase{"ApplicationCrawls", true, true,
                  "Engine: message of the application in slot 1 not whole within 5 s, "
                  "connection closed\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, FrameworkStoppingMidEventHoldsNobodyUp) {
    start();
    korva->newSession(1, kHostA);
    ASSERT_TRUE(korva->sync());
    std::vector<uint8_t> join(8);
    put32(&join[0], 1);
    put32(&join[4], 5);
    std::vector<uint8_t> data = FakeKorva::withAddress({0x3D}, kHostB);
    join.insert(join.end(), data.begin(), data.end());
    ASSERT_EQ(send(korva->channel(), join.data(), 10, MSG_NOSIGNAL), 10);
    std::this_thread::sleep_for(300ms);  // the engine has the first part

    FakeApp app;
    app.attach();
    EXPECT_EQ(app.take(2), (std::vector<std::string>{"ADD 0", "LOCAL 0"}));
    ASSERT_EQ(send(korva->channel(), join.data() + 10, join.size() - 10, MSG_NOSIGNAL),
              ssize_t(join.size() - 10));
    EXPECT_EQ(app.take(1), (std::vector<std::string>{"ADD 1"}));
    ASSERT_TRUE(korva->sync());
    EXPECT_EQ(engine->err(), "");
    finish();
}

// Silent connections, as many as may wait at once: one more makes the oldest give way, each is
// let go when its time is up, and meanwhile tools attach and the framework is heard. (What the
// engine spends on them is measured by bench/bench_engine.sh.)
TEST_F(EngineTest, SilentConnectionsLockNobodyOut) {
    start();
    korva->newSession(1, kHostA);
    ASSERT_TRUE(korva->sync());
    constexpr int kWaiting = 32;
    const int before = engine->openDescriptors();
    // A few at a time, each batch taken before the next, so that the engine's short listen queue
    // never turns a connection away.
    std::vector<std::unique_ptr<FakeApp>> silent;
    while (silent.size() < kWaiting) {
        for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<FakeApp>());
        int taken = before + int(silent.size());
        ASSERT_TRUE(eventually([&] { return engine->openDescriptors() == taken; }));
    }

    auto app = attach();
    EXPECT_EQ(app->take(2), (std::vector<std::string>{"ADD 0", "LOCAL 0"}));
    EXPECT_TRUE(silent[0]->closedByPeer());
    EXPECT_NE(engine->err().find("Engine: too many new connections, the oldest one closed\n"),
              std::string::npos)
        << engine->err();
    korva->newPart(kHostB);
    EXPECT_EQ(app->take(1), (std::vector<std::string>{"ADD 1"}));

    for (auto& s : silent) EXPECT_TRUE(s->closedByPeer(20s));
    ASSERT_TRUE(korva->sync());
    std::string err = engine->err();
    auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Engine: too many new connections, the oldest one closed\n") +
                  count("Engine: no whole first message within 5 s, connection closed\n"),
              std::size_t(kWaiting))
        << err;
    korva->newPart(kHostC);
    EXPECT_EQ(app->take(1), (std::vector<std::string>{"ADD 2"}));
    finish();
}

}  // namespace
