// The framework stand-in across hosts: korva on every host of a bridge, the real engine under
// each, and zefwatch as each host's media tool, which prints the member table its engine tells
// it. Every host must end with the same table whatever the order of joins and leaves, and bad
// input must end a host's part with a clear error instead of a wrong table.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/conference.h"

using namespace harness;

namespace {

using Table = std::map<int, std::string>;

class KorvaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        enterFreshNetns();
        lan.emplace(4);
    }

    std::unique_ptr<SessionHost> host(int k, int coordinator) {
        auto h = std::make_unique<SessionHost>(*lan, k, install.dir.path, coordinator);
        EXPECT_TRUE(eventually([&] { return h->inSession() || !h->korva().running(); }))
            << "host " << k;
        EXPECT_TRUE(h->inSession()) << h->korva().err();
        return h;
    }

    // Waits until the host's tool holds the table; on failure the table it does hold.
    ::testing::AssertionResult holds(SessionHost& h, const Table& expected) {
        if (eventually([&] { return watchedTable(h.korva().out()) == expected; }, 10s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "table " << describe(watchedTable(h.korva().out()))
                                             << "expected " << describe(expected) << "\n"
                                             << h.korva().out() << h.korva().err();
    }

    // The host's tool says it was told to quit (it may still be on its way out when korva has
    // ended).
    static bool toldToQuit(SessionHost& h) {
        return eventually(
            [&] { return h.korva().out().find("zefwatch: told to quit") != std::string::npos; },
            10s);
    }

    static std::string a(int k) { return Lan::dotted(k); }

    std::optional<Lan> lan;
    Installation install{ENGINE_PATH, ZEFWATCH_PATH};
};

TEST_F(KorvaTest, EveryHostHoldsTheSameTableThroughJoinsAndLeaves) {
    auto h0 = host(0, -1);
    auto h1 = host(1, 0);
    auto h2 = host(2, 0);
    for (SessionHost* h : {h0.get(), h1.get(), h2.get()})
        EXPECT_TRUE(holds(*h, {{0, a(0)}, {1, a(1)}, {2, a(2)}}));
    EXPECT_NE(h2->korva().out().find("zefwatch: this host is member 2"), std::string::npos);

    // Host 1 leaves: its engine and tool end cleanly, everybody else drops member 1.
    EXPECT_EQ(h1->leave(), 0) << h1->korva().err();
    EXPECT_NE(h1->korva().out().find("korva: engine ended with status 0"), std::string::npos);
    EXPECT_TRUE(toldToQuit(*h1));
    for (SessionHost* h : {h0.get(), h2.get()}) EXPECT_TRUE(holds(*h, {{0, a(0)}, {2, a(2)}}));

    // Host 3 joins a table with a hole: it takes the hole on every host, and its own engine,
    // told the table from scratch, ends with the same one.
    auto h3 = host(3, 0);
    for (SessionHost* h : {h0.get(), h2.get(), h3.get()})
        EXPECT_TRUE(holds(*h, {{0, a(0)}, {1, a(3)}, {2, a(2)}}));
    EXPECT_NE(h3->korva().out().find("zefwatch: this host is member 1"), std::string::npos);

    // Host 1 comes back and is appended.
    auto again = host(1, 0);
    for (SessionHost* h : {h0.get(), h2.get(), h3.get(), again.get()})
        EXPECT_TRUE(holds(*h, {{0, a(0)}, {1, a(3)}, {2, a(2)}, {3, a(1)}}));
}

// Socket inodes among a process's open descriptors.
std::set<std::string> socketsOf(pid_t pid) {
    std::set<std::string> found;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:", 0) == 0) found.insert(target);
    }
    return found;
}

TEST_F(KorvaTest, AHostWhoseKorvaDiesLeavesTheSession) {
    auto h0 = host(0, -1);
    auto h1 = host(1, 0);
    auto h2 = host(2, 0);
    for (SessionHost* h : {h0.get(), h1.get(), h2.get()})
        EXPECT_TRUE(holds(*h, {{0, a(0)}, {1, a(1)}, {2, a(2)}}));
    // Neither the engine nor its tool holds any of korva's connections, so they close when
    // korva dies.
    pid_t engine = h1->engine(), tool = h1->tool();
    ASSERT_GT(engine, 0);
    ASSERT_GT(tool, 0);
    for (const std::string& s : socketsOf(h1->korva().pid())) {
        EXPECT_FALSE(socketsOf(engine).count(s)) << s;
        EXPECT_FALSE(socketsOf(tool).count(s)) << s;
    }
    h1->korva().signal(SIGKILL);
    for (SessionHost* h : {h0.get(), h2.get()}) EXPECT_TRUE(holds(*h, {{0, a(0)}, {2, a(2)}}));
    // Its engine loses the framework channel and ends, telling its tool to quit.
    EXPECT_TRUE(eventually([&] { return ended(engine) && ended(tool); }));
    EXPECT_TRUE(toldToQuit(*h1));
}

TEST_F(KorvaTest, TheOpeningHostEndsTheSessionEverywhere) {
    auto h0 = host(0, -1);
    auto h1 = host(1, 0);
    auto h2 = host(2, 0);
    for (SessionHost* h : {h0.get(), h1.get(), h2.get()})
        EXPECT_TRUE(holds(*h, {{0, a(0)}, {1, a(1)}, {2, a(2)}}));
    EXPECT_EQ(h0->leave(), 0);
    for (SessionHost* h : {h0.get(), h1.get(), h2.get()}) {
        EXPECT_EQ(h->korva().wait(15s), 0) << h->korva().err();
        EXPECT_NE(h->korva().out().find("korva: engine ended with status 0"), std::string::npos);
        EXPECT_TRUE(toldToQuit(*h));
    }
    EXPECT_NE(h1->korva().out().find("korva: the session was ended by " + a(0)), std::string::npos);
}

TEST_F(KorvaTest, AJoinThatCannotBeMadeStartsNoEngine) {
    // Nobody has opened a session on host 0.
    SessionHost lonely(*lan, 1, install.dir.path, 0);
    EXPECT_EQ(lonely.korva().wait(15s), 1);
    EXPECT_EQ(lonely.korva().err(),
              "korva: cannot reach the session at " + a(0) + ":4990: Connection refused\n");
    EXPECT_EQ(lonely.korva().out(), "");

    // A host already in the session cannot join it twice.
    auto h0 = host(0, -1);
    auto h1 = host(1, 0);
    SessionHost twice(*lan, 1, install.dir.path, 0);
    EXPECT_EQ(twice.korva().wait(15s), 1);
    EXPECT_EQ(twice.korva().err(),
              "korva: the session refused this host: already in the session\n");
    EXPECT_TRUE(holds(*h0, {{0, a(0)}, {1, a(1)}}));
}

// A coordinator of the test's own on host 0 that answers a joining korva's hello with a script:
// a welcome, and once the joining host's tool holds the table the welcome gave it (when it was
// sound), more lines. Then it hangs up.
struct ScriptedCoordinator {
    std::string name;
    std::string welcome;
    std::string after;
    std::string expectedError;
    bool sound;  // the welcome was sound: the engine runs until the bad line
};

class BadCoordinator : public KorvaTest,
                       public ::testing::WithParamInterface<ScriptedCoordinator> {};

TEST_P(BadCoordinator, EndsTheHostsPartWithAClearError) {
    const ScriptedCoordinator& c = GetParam();
    Fd listener;
    {
        InNamespace h0(lan->ns(0));
        listener.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kKorvaPort);
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener.get(), 1), 0);
    }
    SessionHost joiner(*lan, 1, install.dir.path, 0);
    ASSERT_TRUE(readable(listener.get(), 10s));
    Fd conn(accept(listener.get(), nullptr, nullptr));
    std::string hello(14, '\0');
    ASSERT_EQ(readFully(conn.get(), hello.data(), hello.size()), 1);
    EXPECT_EQ(hello, "HELLO korva 1\n");
    ASSERT_EQ(writeFully(conn.get(), c.welcome.data(), c.welcome.size()), 1);
    const Table sound = {{0, a(0)}, {1, a(1)}};
    if (c.sound) {
        ASSERT_TRUE(holds(joiner, sound));
        ASSERT_EQ(writeFully(conn.get(), c.after.data(), c.after.size()), c.after.empty() ? 0 : 1);
    }
    conn.reset();

    EXPECT_EQ(joiner.korva().wait(15s), 1);
    EXPECT_NE(joiner.korva().err().find(c.expectedError), std::string::npos)
        << joiner.korva().err();
    std::string out = joiner.korva().out();
    if (c.sound) {
        // The bad line never reached the engine: the table stays, then the tool is told to quit.
        EXPECT_EQ(describe(watchedTable(out)), describe(sound));
        EXPECT_TRUE(toldToQuit(joiner));
        EXPECT_NE(out.find("korva: engine ended with status 0"), std::string::npos);
    } else {
        EXPECT_EQ(out, "");
    }
}

const std::string kSoundWelcome = "WELCOME 1 10.30.0.1 10.30.0.2\n";
const std::string kBadWelcome = "korva: the session sent a malformed welcome";
const std::string kBadLine = "korva: malformed message from the session: ";
const ScriptedCoordinator kScripts[] = {
    {"WelcomeWithAWord", "WELCOME 1 10.30.0.1 nonsense\n", "", kBadWelcome, false},
    {"SlotBeyondTheTable", "WELCOME 25 10.30.0.1 10.30.0.2\n", "", kBadWelcome, false},
    {"SlotOfAnotherHost", "WELCOME 1 10.30.0.1 10.30.0.9\n", "", kBadWelcome, false},
    {"BareWelcome", "WELCOME\n", "", kBadWelcome, false},
    {"Refusal", "REFUSED the session is full\n", "",
     "korva: the session refused this host: the session is full", false},
    {"JoinOfAMemberPresent", kSoundWelcome, "JOIN 10.30.0.2\n", kBadLine + "JOIN 10.30.0.2", true},
    {"JoinOfNoAddress", kSoundWelcome, "JOIN 10.30.0.\n", kBadLine + "JOIN 10.30.0.", true},
    {"UnknownVerb", kSoundWelcome, "DANCE\n", kBadLine + "DANCE", true},
    {"HangUp", kSoundWelcome, "", "korva: lost the connection to the session", true},
};

INSTANTIATE_TEST_SUITE_P(Scripts, BadCoordinator, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return info.param.name; });

TEST_F(KorvaTest, StrangersAreTurnedAwayWithoutHoldingUpTheSession) {
    auto h0 = host(0, -1);
    Fd silent, talker;
    {
        InNamespace h1(lan->ns(1));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = Lan::address(0);
        addr.sin_port = htons(kKorvaPort);
        silent.reset(socket(AF_INET, SOCK_STREAM, 0));
        talker.reset(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(connect(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(connect(talker.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string request = "GET / HTTP/1.0\r\n\r\n";
        writeFully(talker.get(), request.data(), request.size());
    }
    // A real host joins while the silent stranger still waits for its turn to be sent away.
    auto h2 = host(2, 0);
    EXPECT_TRUE(holds(*h2, {{0, a(0)}, {1, a(2)}}));
    EXPECT_TRUE(eventually([&] {
        std::string err = h0->korva().err();
        return err.find("korva: turned away " + a(1) + ": not a korva") != std::string::npos &&
               err.find("korva: turned away " + a(1) + ": no hello") != std::string::npos;
    }));
    auto h1 = host(1, 0);
    for (SessionHost* h : {h0.get(), h1.get(), h2.get()})
        EXPECT_TRUE(holds(*h, {{0, a(0)}, {1, a(2)}, {2, a(1)}}));
}

}  // namespace
