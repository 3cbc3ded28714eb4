// The framework stand-in across hosts: korva on every host of a bridge, the real engine under
// each, and zefwatch as each host's media tool, which prints the member table its engine tells
// it. Every host must end with the same table whatever the order of joins and leaves, and bad
// input must end a host's part with a clear error instead of a wrong table. A host that stops
// reading must hold up nobody. A sealed session admits only hosts that prove its join code, and
// a joining host only a coordinator that proves it; strangers change no table and hold up
// nobody; the session key lives in a file only the user can read, for as long as korva runs, and
// the next korva removes the key of one that was killed. korva says once that its host's audio
// tool did not start or has ended, names what is wrong with a command line or a code, and asks
// for the code only once it has found the session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "korva/join_lines.h"
#include "korva/join_policy.h"
#include "korva/tool_watch.h"
#include "tests/conference.h"

using namespace harness;
using namespace std::string_literals;

namespace {

using Table = std::map<int, std::string>;

// What a korva said, for the message of a failed assertion: its standard output and error, the
// ends of them when they are long.
std::string saidBy(const Process& korva) {
    auto tail = [](std::string text) {
        return text.size() > 4000 ? "..." + text.substr(text.size() - 4000) : text;
    };
    return "\n--- korva's output:\n" + tail(korva.out()) + "--- korva's errors:\n" +
           tail(korva.err());
}

class KorvaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        enterFreshNetns();
        lan.emplace(4);
    }

    // Host k in the session, sealed with the test code unless options say --open.
    std::unique_ptr<SessionHost> host(int k, int coordinator,
                                      std::vector<std::string> options = {}) {
        auto h = std::make_unique<SessionHost>(*lan, k, install.dir.path, coordinator,
                                               Environment{}, options);
        EXPECT_TRUE(eventually([&] { return h->inSession() || !h->korva().running(); }))
            << "host " << k << saidBy(h->korva());
        EXPECT_TRUE(h->inSession()) << "host " << k << saidBy(h->korva());
        return h;
    }

    // Waits until the host's tool holds the table; on failure the table it does hold.
    static ::testing::AssertionResult holds(Process& korva, const Table& expected) {
        if (eventually([&] { return watchedTable(korva.out()) == expected; }, 10s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "table " << describe(watchedTable(korva.out()))
                                             << "expected " << describe(expected) << saidBy(korva);
    }
    static ::testing::AssertionResult holds(SessionHost& h, const Table& expected) {
        return holds(h.korva(), expected);
    }

    static ::testing::AssertionResult said(Process& korva, const std::string& text) {
        if (eventually([&] { return (korva.out() + korva.err()).find(text) != std::string::npos; },
                       20s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "never said \"" << text << "\"" << saidBy(korva);
    }

    // A coordinator of the test's own on host 0 for a korva that joins an open session from host
    // 1: takes its hello and answers with welcome. conn is the joining korva's connection.
    void answerJoiner(const std::string& welcome, std::unique_ptr<SessionHost>& joiner, Fd& conn) {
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
        joiner = std::make_unique<SessionHost>(*lan, 1, install.dir.path, 0, Environment{},
                                               std::vector<std::string>{"--open"});
        ASSERT_TRUE(readable(listener.get(), 10s)) << saidBy(joiner->korva());
        conn.reset(accept(listener.get(), nullptr, nullptr));
        std::string hello(14, '\0');
        ASSERT_EQ(readFully(conn.get(), hello.data(), hello.size()), 1) << saidBy(joiner->korva());
        EXPECT_EQ(hello, "HELLO korva 1\n") << saidBy(joiner->korva());
        ASSERT_EQ(writeFully(conn.get(), welcome.data(), welcome.size()), 1);
    }

    // A member of an open session on host k whose korva says hello and then never reads; its
    // receive buffer is kept small, so that the buffers between the hosts hold only a few dozen
    // kilobytes.
    Fd silentMember(int k) {
        InNamespace in(lan->ns(k));
        std::ofstream("/proc/sys/net/ipv4/tcp_rmem") << "4096 4096 4096\n";
        Fd s(socket(AF_INET, SOCK_STREAM, 0));
        int small = 1;
        setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = Lan::address(0);
        addr.sin_port = htons(kKorvaPort);
        if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            fail("connect to the coordinator");
        std::string hello = "HELLO korva 1\n";
        writeFully(s.get(), hello.data(), hello.size());
        return s;
    }

    // The host's tool says it was told to quit (it may still be on its way out when korva has
    // ended).
    static ::testing::AssertionResult toldToQuit(SessionHost& h) {
        return said(h.korva(), "zefwatch: told to quit");
    }

    static std::string a(int k) { return Lan::dotted(k); }

    // korva run without a controlling terminal (so it can prompt nobody), on host k, with exactly
    // the environment given beside ZEF_PATH and its temporary files in the test's own directory.
    std::unique_ptr<Process> korvaWithoutTerminal(int k, std::vector<std::string> args,
                                                  Environment env) {
        InNamespace host(lan->ns(k));
        args.insert(args.begin(), {"-w", KORVA_PATH});
        env.emplace_back("ZEF_PATH", install.dir.path.string());
        ownTemporaryFiles(env, temporary);
        return launch("/usr/bin/setsid", args, env, "TERM");
    }

    TempDir temporary;  // of the korvas a test starts by itself; goes after them
    std::optional<Lan> lan;
    Installation install{ENGINE_PATH, ZEFWATCH_PATH};
};

TEST_F(KorvaTest, EveryHostHoldsTheSameTableThroughJoinsAndLeaves) {
    auto h0 = host(0, -1);
    auto h1 = host(1, 0);
    auto h2 = host(2, 0);
    for (SessionHost* h : {h0.get(), h1.get(), h2.get()})
        EXPECT_TRUE(holds(*h, {{0, a(0)}, {1, a(1)}, {2, a(2)}}));
    EXPECT_TRUE(said(h2->korva(), "zefwatch: this host is member 2"));

    // Host 1 leaves: its engine and tool end cleanly, everybody else drops member 1.
    EXPECT_EQ(h1->leave(), 0) << saidBy(h1->korva());
    EXPECT_TRUE(said(h1->korva(), "korva: engine ended with status 0"));
    EXPECT_TRUE(toldToQuit(*h1));
    for (SessionHost* h : {h0.get(), h2.get()}) EXPECT_TRUE(holds(*h, {{0, a(0)}, {2, a(2)}}));

    // Host 3 joins a table with a hole: it takes the hole on every host, and its own engine,
    // told the table from scratch, ends with the same one.
    auto h3 = host(3, 0);
    for (SessionHost* h : {h0.get(), h2.get(), h3.get()})
        EXPECT_TRUE(holds(*h, {{0, a(0)}, {1, a(3)}, {2, a(2)}}));
    EXPECT_TRUE(said(h3->korva(), "zefwatch: this host is member 1"));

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

// ZEF_KEY_FILE in a process's environment, "" when there is none; whether KORVA_CODE is there.
std::string keyFileOf(pid_t pid, bool* codeToo = nullptr) {
    std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
    std::string path;
    if (codeToo) *codeToo = false;
    for (std::size_t at = 0; at < env.size();) {
        std::size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        std::string entry = env.substr(at, end - at);
        if (entry.rfind("ZEF_KEY_FILE=", 0) == 0) path = entry.substr(13);
        if (codeToo && entry.rfind("KORVA_CODE=", 0) == 0) *codeToo = true;
        at = end + 1;
    }
    return path;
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
    ASSERT_GT(engine, 0) << saidBy(h1->korva());
    ASSERT_GT(tool, 0) << saidBy(h1->korva());
    for (const std::string& s : socketsOf(h1->korva().pid())) {
        EXPECT_FALSE(socketsOf(engine).count(s)) << s;
        EXPECT_FALSE(socketsOf(tool).count(s)) << s;
    }
    // What korva leaves when killed, its session key, is in a directory of the test's own.
    const fs::path key = keyFileOf(engine);
    EXPECT_EQ(key.parent_path().parent_path(), h1->temporary());
    h1->korva().signal(SIGKILL);
    for (SessionHost* h : {h0.get(), h2.get()}) EXPECT_TRUE(holds(*h, {{0, a(0)}, {2, a(2)}}));
    // Its engine loses the framework channel and ends, telling its tool to quit.
    EXPECT_TRUE(eventually([&] { return ended(engine) && ended(tool); })) << saidBy(h1->korva());
    EXPECT_TRUE(toldToQuit(*h1));
}

TEST_F(KorvaTest, TheOpeningHostEndsTheSessionEverywhere) {
    auto h0 = host(0, -1);
    auto h1 = host(1, 0);
    auto h2 = host(2, 0);
    for (SessionHost* h : {h0.get(), h1.get(), h2.get()})
        EXPECT_TRUE(holds(*h, {{0, a(0)}, {1, a(1)}, {2, a(2)}}));
    EXPECT_EQ(h0->leave(), 0) << saidBy(h0->korva());
    for (SessionHost* h : {h0.get(), h1.get(), h2.get()}) {
        EXPECT_EQ(h->korva().wait(15s), 0) << saidBy(h->korva());
        EXPECT_TRUE(said(h->korva(), "korva: engine ended with status 0"));
        EXPECT_TRUE(toldToQuit(*h));
    }
    EXPECT_TRUE(said(h1->korva(), "korva: the session was ended by " + a(0)));
}

TEST_F(KorvaTest, AJoinThatCannotBeMadeStartsNoEngine) {
    // Nobody has opened a session on host 0.
    SessionHost lonely(*lan, 1, install.dir.path, 0);
    EXPECT_EQ(lonely.korva().wait(15s), 1) << saidBy(lonely.korva());
    EXPECT_EQ(lonely.korva().err(),
              "korva: cannot reach the session at " + a(0) + ":4990: Connection refused\n");
    EXPECT_EQ(lonely.korva().out(), "");

    // A host already in the session cannot join it twice.
    auto h0 = host(0, -1);
    auto h1 = host(1, 0);
    SessionHost twice(*lan, 1, install.dir.path, 0);
    EXPECT_EQ(twice.korva().wait(15s), 1) << saidBy(twice.korva());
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
void PrintTo(const ScriptedCoordinator& c, std::ostream* os) {
    *os << c.name;
}

class BadCoordinator : public KorvaTest,
                       public ::testing::WithParamInterface<ScriptedCoordinator> {};

TEST_P(BadCoordinator, EndsTheHostsPartWithAClearError) {
    const ScriptedCoordinator& c = GetParam();
    std::unique_ptr<SessionHost> host;
    Fd conn;
    ASSERT_NO_FATAL_FAILURE(answerJoiner(c.welcome, host, conn));
    SessionHost& joiner = *host;
    const Table sound = {{0, a(0)}, {1, a(1)}};
    if (c.sound) {
        ASSERT_TRUE(holds(joiner, sound));
        ASSERT_EQ(writeFully(conn.get(), c.after.data(), c.after.size()), c.after.empty() ? 0 : 1);
    }
    conn.reset();

    EXPECT_EQ(joiner.korva().wait(15s), 1) << saidBy(joiner.korva());
    EXPECT_NE(joiner.korva().err().find(c.expectedError), std::string::npos)
        << saidBy(joiner.korva());
    std::string out = joiner.korva().out();
    if (c.sound) {
        // The bad line never reached the engine: the table stays, then the tool is told to quit.
        EXPECT_EQ(describe(watchedTable(out)), describe(sound)) << saidBy(joiner.korva());
        EXPECT_TRUE(toldToQuit(joiner));
        EXPECT_TRUE(said(joiner.korva(), "korva: engine ended with status 0"));
    } else {
        EXPECT_EQ(out, "") << saidBy(joiner.korva());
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
    {"WelcomeWithThisHostInTwoSlots", "WELCOME 1 10.30.0.1 10.30.0.2 10.30.0.2\n", "",
     kBadWelcome + ": 10.30.0.2 holds two slots, 1 and 2", false},
    {"WelcomeWithTheOpenerInTwoSlots", "WELCOME 1 10.30.0.1 10.30.0.2 10.30.0.1\n", "",
     kBadWelcome + ": 10.30.0.1 holds two slots, 0 and 2", false},
    {"WelcomeWithANulAfterAnAddress", "WELCOME 1 10.30.0.1 10.30.0.2\0\n"s, "",
     kBadWelcome + ": \"10.30.0.2\\x00\" is not an address", false},
    {"Refusal", "REFUSED the session is full\n", "",
     "korva: the session refused this host: the session is full", false},
    {"JoinOfAMemberPresent", kSoundWelcome, "JOIN 10.30.0.2\n",
     kBadLine + "JOIN 10.30.0.2 (10.30.0.2 already holds slot 1: it would hold two)", true},
    {"JoinOfTheOpener", kSoundWelcome, "JOIN 10.30.0.1\n",
     kBadLine + "JOIN 10.30.0.1 (10.30.0.1 already holds slot 0: it would hold two)", true},
    {"JoinOfNoAddress", kSoundWelcome, "JOIN 10.30.0.\n", kBadLine + "JOIN 10.30.0.", true},
    {"JoinWithANulAfterTheAddress", kSoundWelcome, "JOIN 10.30.0.3\0\n"s,
     kBadLine + "JOIN 10.30.0.3\\x00", true},
    {"UnknownVerb", kSoundWelcome, "DANCE\n", kBadLine + "DANCE", true},
    {"HangUp", kSoundWelcome, "", "korva: lost the connection to the session", true},
};

INSTANTIATE_TEST_SUITE_P(Scripts, BadCoordinator, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return info.param.name; });

// A coordinator that tells a host to leave its own slot, or the opener's, and then sends a
// newcomer: the leaves are ignored, so the newcomer cannot take the slot whose handle the host's
// engine still uses as its own.
TEST_F(KorvaTest, ALeaveOfTheHostsOwnSlotOrTheOpenersIsIgnored) {
    std::unique_ptr<SessionHost> joiner;
    Fd conn;
    ASSERT_NO_FATAL_FAILURE(answerJoiner(kSoundWelcome, joiner, conn));
    ASSERT_TRUE(holds(*joiner, {{0, a(0)}, {1, a(1)}}));
    std::string lines = "LEAVE 10.30.0.2\nLEAVE 10.30.0.1\nJOIN 10.30.0.3\n";
    ASSERT_EQ(writeFully(conn.get(), lines.data(), lines.size()), 1);
    EXPECT_TRUE(holds(*joiner, {{0, a(0)}, {1, a(1)}, {2, a(2)}}));
    EXPECT_TRUE(said(joiner->korva(),
                     "korva: ignored from the session: LEAVE 10.30.0.2 (that is this host"));
    EXPECT_TRUE(said(joiner->korva(),
                     "korva: ignored from the session: LEAVE 10.30.0.1 (that is the opening"));
    EXPECT_TRUE(joiner->korva().running()) << saidBy(joiner->korva());
}

// korva opening the session on host 0, with its commands typed through a pipe; sealed with the
// test code, or open.
class TypedCoordinator {
  public:
    TypedCoordinator(const Lan& lan, const fs::path& install, bool openSession = false) {
        fs::path fifo = dir_.path / "commands";
        if (mkfifo(fifo.c_str(), 0600) != 0) fail("mkfifo");
        // Open for reading too, so that neither end waits for the other to open.
        commands_.reset(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        InNamespace h0(lan.ns(0));
        std::vector<std::string> args = {"-c", "exec \"$0\" $2 <\"$1\"", KORVA_PATH, fifo.string(),
                                         openSession ? "--open" : ""};
        Environment env = {{"ZEF_PATH", install.string()}};
        if (!openSession) env.emplace_back("KORVA_CODE", kTestCode);
        korva_ = launch("/bin/sh", args, env, "TERM");
    }
    ~TypedCoordinator() {
        if (korva_->running()) korva_->signal(SIGTERM);
        korva_->wait(15s);
    }

    Process& korva() { return *korva_; }
    bool opened() {
        return eventually([&] { return korva_->out().find("korva: session opened") != npos; });
    }

    // Types the text; false when korva takes none of it for 10 s.
    bool type(const std::string& text) {
        std::size_t put = 0;
        while (put < text.size()) {
            if (!writableWithin(10s)) return false;
            ssize_t n = write(commands_.get(), text.data() + put, text.size() - put);
            if (n > 0) put += std::size_t(n);
        }
        return true;
    }

  private:
    static constexpr auto npos = std::string::npos;
    bool writableWithin(std::chrono::milliseconds timeout) {
        pollfd p{commands_.get(), POLLOUT, 0};
        return poll(&p, 1, int(timeout.count())) > 0;
    }
    TempDir dir_;
    Fd commands_;
    std::unique_ptr<Process> korva_;
};

// The address of the i-th participant without korva that comes and goes.
std::string guest(int i) {
    return "10.99." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Joins and leaves typed on the coordinator, count of each: every one is a line to every host.
std::string churn(int count, int from = 0) {
    std::string text;
    for (int i = from; i < from + count; ++i)
        text += "join " + guest(i) + "\nleave " + guest(i) + "\n";
    return text;
}

// The members of a table, whatever their handles.
std::set<std::string> membersOf(const Table& t) {
    std::set<std::string> m;
    for (const auto& [h, address] : t) m.insert(address);
    return m;
}

TEST_F(KorvaTest, AHostThatDoesNotReadHoldsUpNobodyAndLeaves) {
    TypedCoordinator h0(*lan, install.dir.path, true);
    ASSERT_TRUE(h0.opened()) << saidBy(h0.korva());
    Fd silent = silentMember(1);
    ASSERT_TRUE(said(h0.korva(), "korva: member 2 (handle 1) joined from " + a(1)));
    auto h2 = host(2, 0, {"--open"});
    ASSERT_TRUE(holds(*h2, {{0, a(0)}, {1, a(1)}, {2, a(2)}}));

    // Joins and leaves fill the buffers towards the host that does not read; a host joins all
    // the same. They go on until the coordinator gives up the host that does not read.
    ASSERT_TRUE(h0.type(churn(1000))) << saidBy(h0.korva());
    ASSERT_TRUE(said(h0.korva(), " at " + guest(999) + " left"));
    auto h3 = host(3, 0, {"--open"});
    const std::string dropped = "korva: dropped " + a(1) + ": ";
    for (int typed = 1000; h0.korva().err().find(dropped) == std::string::npos; typed += 250) {
        ASSERT_LT(typed, 20000) << saidBy(h0.korva());
        ASSERT_TRUE(h0.type(churn(250, typed)))
            << "the coordinator stopped taking commands" << saidBy(h0.korva());
        ASSERT_TRUE(said(h0.korva(), " at " + guest(typed + 249) + " left"));
    }
    // Its leave is announced to everybody, and every host ends with the same table.
    EXPECT_TRUE(said(h2->korva(), "korva: member 2 (handle 1) at " + a(1) + " left"));
    EXPECT_TRUE(said(h3->korva(), "korva: member 2 (handle 1) at " + a(1) + " left"));
    const std::set<std::string> members = {a(0), a(2), a(3)};
    ASSERT_TRUE(eventually([&] { return membersOf(watchedTable(h0.korva().out())) == members; }))
        << describe(watchedTable(h0.korva().out())) << saidBy(h0.korva());
    Table t = watchedTable(h0.korva().out());
    for (SessionHost* h : {h2.get(), h3.get()}) EXPECT_TRUE(holds(*h, t));

    // The session goes on: a host leaves, the opener ends it.
    EXPECT_EQ(h2->leave(), 0) << saidBy(h2->korva());
    std::erase_if(t, [&](const auto& m) { return m.second == a(2); });
    EXPECT_TRUE(holds(h0.korva(), t));
    EXPECT_TRUE(holds(*h3, t));
    h0.korva().signal(SIGTERM);
    EXPECT_EQ(h0.korva().wait(15s), 0) << saidBy(h0.korva());
    EXPECT_EQ(h3->korva().wait(15s), 0) << saidBy(h3->korva());
}

TEST_F(KorvaTest, AStopEndsTheCoordinatorWhileAHostDoesNotRead) {
    TypedCoordinator h0(*lan, install.dir.path, true);
    ASSERT_TRUE(h0.opened()) << saidBy(h0.korva());
    Fd silent = silentMember(1);
    ASSERT_TRUE(said(h0.korva(), "korva: member 2 (handle 1) joined from " + a(1)));
    // More than the buffers between the hosts hold, less than korva queues for one host.
    ASSERT_TRUE(h0.type(churn(1000))) << saidBy(h0.korva());
    ASSERT_TRUE(said(h0.korva(), "korva: member 3 (handle 2) at " + guest(999) + " left"));
    h0.korva().signal(SIGTERM);
    EXPECT_EQ(h0.korva().wait(15s), 0) << saidBy(h0.korva());
    EXPECT_TRUE(said(h0.korva(), "korva: engine ended with status 0"));
}

// The coordinator never frees the slot of a host that is there: neither its own, nor that of a
// host with korva, which leaves by quitting.
TEST_F(KorvaTest, TypedLeavesOfItselfOrOfAHostWithKorvaAreRefused) {
    TypedCoordinator h0(*lan, install.dir.path);
    ASSERT_TRUE(h0.opened()) << saidBy(h0.korva());
    auto h1 = host(1, 0);
    ASSERT_TRUE(h0.type("leave " + a(0) + "\nleave " + a(1) + "\njoin 10.30.0.9\n"))
        << saidBy(h0.korva());
    const Table withGuest = {{0, a(0)}, {1, a(1)}, {2, "10.30.0.9"}};
    EXPECT_TRUE(holds(*h1, withGuest));
    EXPECT_TRUE(holds(h0.korva(), withGuest));
    EXPECT_TRUE(said(h0.korva(), "korva: cannot remove " + a(0) + ": that is this host"));
    EXPECT_TRUE(said(h0.korva(), "korva: cannot remove " + a(1) + ": its korva is connected"));
    // A participant without korva leaves when told.
    ASSERT_TRUE(h0.type("leave 10.30.0.9\n")) << saidBy(h0.korva());
    EXPECT_TRUE(holds(*h1, {{0, a(0)}, {1, a(1)}}));
}

TEST_F(KorvaTest, StrangersAreTurnedAwayWithoutHoldingUpTheSession) {
    auto h0 = host(0, -1);
    Fd silent, talker;
    // More silent strangers than korva lets wait for a hello at once: the longest waiting are
    // turned away as new ones come, so none of them keeps a real host in the backlog.
    std::vector<Fd> crowd;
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
        for (int k = 0; k < 40; ++k) {
            crowd.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            connect(crowd.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
    }
    // A real host joins while the silent stranger still waits for its turn to be sent away.
    auto h2 = host(2, 0);
    EXPECT_TRUE(holds(*h2, {{0, a(0)}, {1, a(2)}}));
    EXPECT_TRUE(eventually([&] {
        std::string err = h0->korva().err();
        return err.find("korva: turned away " + a(1) + ": not a korva") != std::string::npos &&
               err.find("korva: turned away " + a(1) + ": no hello") != std::string::npos &&
               err.find("korva: turned away " + a(1) +
                        ": too many connections waiting for their hello") != std::string::npos;
    })) << saidBy(h0->korva());
    auto h1 = host(1, 0);
    for (SessionHost* h : {h0.get(), h1.get(), h2.get()})
        EXPECT_TRUE(holds(*h, {{0, a(0)}, {1, a(2)}, {2, a(1)}}));
}

// A line from fd within the timeout, without its line end; "" at its end or on timeout.
std::string readLine(int fd, std::chrono::milliseconds timeout = 10s) {
    std::string line;
    char c;
    while (readable(fd, timeout) && read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

Fd connectTo(const Lan& lan, int from, int to) {
    InNamespace in(lan.ns(from));
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = Lan::address(to);
    addr.sin_port = htons(kKorvaPort);
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect to the coordinator");
    return s;
}

void sendLine(int fd, const std::string& line) {
    std::string l = line + "\n";
    writeFully(fd, l.data(), l.size());
}

// How many connections the coordinator's log reports with lines that begin with text: one a line,
// or as many as the line says came since the last report; and how many lines that took.
std::pair<long, long> reported(const std::string& log, const std::string& text) {
    long connections = 0, lines = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(text, 0) != 0) continue;
        ++lines;
        const std::size_t since = line.find(" since the last report)");
        const std::size_t open = line.rfind(" (", since);
        connections += since == std::string::npos || open == std::string::npos
                           ? 1
                           : std::stol(line.substr(open + 2, since - open - 2));
    }
    return {connections, lines};
}

// Connections that say nonsense and close, and connections that say nothing, are counted in a
// report a second, not a line each: a loop of connections does not flood the log, and every one
// is still accounted for.
TEST_F(KorvaTest, TurnedAwayConnectionsAreReportedOnceASecond) {
    auto h0 = host(0, -1);
    constexpr long kNonsense = 300, kSilent = 20;
    for (long k = 0; k < kNonsense; ++k) {
        Fd c = connectTo(*lan, 1, 0);
        sendLine(c.get(), "GET / HTTP/1.0");
    }
    std::vector<Fd> silent;
    for (long k = 0; k < kSilent; ++k) silent.push_back(connectTo(*lan, 2, 0));
    const std::string nonsense = "korva: turned away " + a(1) + ": ";
    const std::string quiet = "korva: turned away " + a(2) + ": no hello";
    EXPECT_TRUE(eventually(
        [&] {
            const std::string log = h0->korva().err();
            return reported(log, nonsense).first == kNonsense &&
                   reported(log, quiet).first == kSilent;
        },
        30s))
        << saidBy(h0->korva());
    const std::string log = h0->korva().err();
    EXPECT_LT(reported(log, nonsense).second, kNonsense / 5) << saidBy(h0->korva());
    EXPECT_LE(reported(log, quiet).second, 3) << saidBy(h0->korva());
    // The session goes on.
    auto h3 = host(3, 0);
    EXPECT_TRUE(holds(*h0, {{0, a(0)}, {1, a(3)}}));
}

// A host joining the sealed session of host 0 from host 1 with a code given one way or another,
// or none: joined, or turned away with a clear message, the coordinator's table unchanged and no
// engine started.
struct JoinCase {
    const char* name;
    Environment env;
    std::vector<std::string> options;
    bool joined;
    const char* joinerError;     // what the joining korva says, when not joined
    const char* coordinatorLog;  // what the coordinator logs of it ("" for nothing)
};
void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.name;
}

class SealedJoin : public KorvaTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(SealedJoin, AdmitsOnlyTheRightCode) {
    const JoinCase& c = GetParam();
    auto h0 = host(0, -1);
    TempDir files;
    std::ofstream(files.path / "code") << "test-c0de-4all-h0st-s0k1\n";
    std::ofstream(files.path / "wrong") << "TEST-C0DE-4ALL-H0ST-S0K2\n";
    std::vector<std::string> args;
    for (std::string o : c.options) {
        if (o.rfind("FILE:", 0) == 0) o = (files.path / o.substr(5)).string();
        args.push_back(o);
    }
    args.push_back("--join");
    args.push_back(a(0));
    auto joiner = korvaWithoutTerminal(1, args, c.env);
    if (c.joined) {
        EXPECT_TRUE(holds(*joiner, {{0, a(0)}, {1, a(1)}})) << saidBy(*joiner);
        EXPECT_TRUE(holds(*h0, {{0, a(0)}, {1, a(1)}}));
        // Stopped as a user stops it, once it says it has joined: it leaves, and removes its key.
        EXPECT_TRUE(said(*joiner, "korva: joined the session of " + a(0)));
        joiner->signal(SIGTERM);
        EXPECT_EQ(joiner->wait(15s), 0) << saidBy(*joiner);
        return;
    }
    EXPECT_EQ(joiner->wait(15s), 1) << saidBy(*joiner);
    EXPECT_NE(joiner->err().find(c.joinerError), std::string::npos) << saidBy(*joiner);
    EXPECT_EQ(joiner->out(), "") << saidBy(*joiner);  // no engine, no tool
    if (*c.coordinatorLog) {
        EXPECT_TRUE(said(h0->korva(), c.coordinatorLog));
    }
    EXPECT_TRUE(holds(*h0, {{0, a(0)}}));
    // The session goes on: a host with the code joins.
    auto h2 = host(2, 0);
    EXPECT_TRUE(holds(*h0, {{0, a(0)}, {1, a(2)}}));
}

const JoinCase kJoins[] = {
    {"RightCodeInTheEnvironment", {{"KORVA_CODE", "test c0de 4all h0st s0k1"}}, {}, true, "", ""},
    {"RightCodeInAFile", {}, {"--code-file", "FILE:code"}, true, "", ""},
    // The coordinator proves the code first: a joiner with a wrong code finds the proof wrong.
    {"WrongCode",
     {{"KORVA_CODE", "TEST-C0DE-4ALL-H0ST-S0K2"}},
     {},
     false,
     "korva: the session at 10.30.0.1 could not prove that it knows this join code: the code is "
     "wrong, or 10.30.0.1 is not the session's coordinator; not joined",
     "korva: refused 10.30.0.2: no proof of the join code"},
    {"WrongCodeInAFile",
     {},
     {"--code-file", "FILE:wrong"},
     false,
     "korva: the session at 10.30.0.1 could not prove that it knows this join code",
     "korva: refused 10.30.0.2: no proof of the join code"},
    {"NoCode", {}, {}, false, "korva: no join code: there is no terminal to ask for it on", ""},
    {"CodeFileMissing",
     {},
     {"--code-file", "FILE:none"},
     false,
     "korva: cannot read the join code from ",
     ""},
    {"WeakCode",
     {{"KORVA_CODE", "1234"}},
     {},
     false,
     "korva: the join code from KORVA_CODE is not one korva takes: it has 4 letters and digits, "
     "and a code needs 20",
     ""},
    {"CodeEasyToGuess",
     {{"KORVA_CODE", "0000-0000-0000-0000-0000"}},
     {},
     false,
     "korva: the join code from KORVA_CODE is too easy to guess: it repeats 0 more than 4 times in "
     "a row",
     ""},
    {"CodeOnTheCommandLine",
     {},
     {"--code", "TEST-C0DE-4ALL-H0ST-S0K1"},
     false,
     "korva: a join code is never given on the command line",
     ""},
    {"OpenJoinerToASealedSession",
     {},
     {"--open"},
     false,
     "korva: the session refused this host: this session is sealed",
     "korva: refused 10.30.0.2: this session is sealed"},
};
INSTANTIATE_TEST_SUITE_P(Codes, SealedJoin, ::testing::ValuesIn(kJoins),
                         [](const auto& info) { return std::string(info.param.name); });

// A coordinator of the test's own that does not know the code: the joining korva, which hears the
// coordinator's proof first, refuses it and tells it nothing.
struct FakeCoordinatorCase {
    const char* name;
    std::function<std::string(const seal::Challenge& joiner)> answer;
    const char* joinerError;
};
void PrintTo(const FakeCoordinatorCase& c, std::ostream* os) {
    *os << c.name;
}

class FakeCoordinator : public KorvaTest,
                        public ::testing::WithParamInterface<FakeCoordinatorCase> {};

// A listening socket on host k's korva port, for a coordinator of the test's own.
Fd listenOn(const Lan& lan, int k) {
    InNamespace in(lan.ns(k));
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kKorvaPort);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener.get(), 1) != 0)
        throw std::runtime_error("cannot listen on the korva port");
    return listener;
}

// What the proofs of a join from host 1 to host 0 are bound to.
seal::Binding joinBinding(const seal::Challenge& coordinator, const seal::Challenge& joiner) {
    return {coordinator, joiner, Lan::address(0), Lan::address(1)};
}

const std::string kCanonicalTestCode = *seal::canonicalCode(kTestCode);

TEST_P(FakeCoordinator, IsRefusedByTheJoiner) {
    Fd listener = listenOn(*lan, 0);
    SessionHost joiner(*lan, 1, install.dir.path, 0);
    ASSERT_TRUE(readable(listener.get(), 10s)) << saidBy(joiner.korva());
    Fd conn(accept(listener.get(), nullptr, nullptr));
    auto hello = korva::parseHello(readLine(conn.get()));
    ASSERT_TRUE(std::holds_alternative<korva::SealedHello>(hello)) << saidBy(joiner.korva());
    sendLine(conn.get(), GetParam().answer(std::get<korva::SealedHello>(hello).challenge));
    EXPECT_EQ(joiner.korva().wait(15s), 1) << saidBy(joiner.korva());
    EXPECT_NE(joiner.korva().err().find(GetParam().joinerError), std::string::npos)
        << saidBy(joiner.korva());
    EXPECT_EQ(joiner.korva().out(), "") << saidBy(joiner.korva());
    // The joiner hung up without a proof of its own.
    EXPECT_EQ(readLine(conn.get()), "") << saidBy(joiner.korva());
}

const FakeCoordinatorCase kFakeCoordinators[] = {
    {"ProofOfAnotherCode",
     [](const seal::Challenge& j) {
         seal::Challenge c = seal::makeChallenge();
         return korva::proveLine(
             {c, seal::prove("TESTC0DE4ALLH0STS0K2", seal::Role::Coordinator, joinBinding(c, j))});
     },
     "korva: the session at 10.30.0.1 could not prove that it knows this join code"},
    {"JoinersProofEchoed",
     [](const seal::Challenge& j) {
         seal::Challenge c = seal::makeChallenge();
         return korva::proveLine(
             {c, seal::prove(kCanonicalTestCode, seal::Role::Joiner, joinBinding(c, j))});
     },
     "korva: the session at 10.30.0.1 could not prove that it knows this join code"},
    // The right code's proof, made for a connection between other hosts: what a host in the
    // middle has to pass on.
    {"ProofOfAnotherConnection",
     [](const seal::Challenge& j) {
         seal::Challenge c = seal::makeChallenge();
         seal::Binding b = joinBinding(c, j);
         b.joinerAddress = Lan::address(2);
         return korva::proveLine({c, seal::prove(kCanonicalTestCode, seal::Role::Coordinator, b)});
     },
     "korva: the session at 10.30.0.1 could not prove that it knows this join code"},
    {"WelcomeWithoutProof",
     [](const seal::Challenge&) { return std::string("WELCOME 1 10.30.0.1 10.30.0.2"); },
     "korva: the session at 10.30.0.1 did not prove that it knows the join code"},
    {"OpenRefusal",
     [](const seal::Challenge&) { return std::string("REFUSED this session is open"); },
     "korva: the session refused this host: this session is open"},
};
INSTANTIATE_TEST_SUITE_P(Answers, FakeCoordinator, ::testing::ValuesIn(kFakeCoordinators),
                         [](const auto& info) { return std::string(info.param.name); });

// A host in the middle without the code, which joining hosts take for the coordinator: it passes
// the join's lines on between a joiner and the real coordinator, and would rewrite the welcome to
// seat itself. The joiner finds the coordinator's proof made for another connection and goes;
// the coordinator never seats the host in the middle.
TEST_F(KorvaTest, AHostInTheMiddleGetsNoSeat) {
    auto h0 = host(0, -1);
    Fd listener = listenOn(*lan, 2);
    SessionHost joiner(*lan, 1, install.dir.path, 2);
    ASSERT_TRUE(readable(listener.get(), 10s)) << saidBy(joiner.korva());
    Fd fromJoiner(accept(listener.get(), nullptr, nullptr));
    Fd toCoordinator = connectTo(*lan, 2, 0);
    sendLine(toCoordinator.get(), readLine(fromJoiner.get()));  // hello
    sendLine(fromJoiner.get(), readLine(toCoordinator.get()));  // the coordinator's proof
    const std::string proof = readLine(fromJoiner.get());
    if (!proof.empty()) {
        sendLine(toCoordinator.get(), proof);
        sendLine(fromJoiner.get(), readLine(toCoordinator.get()));  // salt
        std::string welcome = readLine(toCoordinator.get());
        welcome.replace(welcome.rfind(a(2)), a(2).size(), a(1));
        sendLine(fromJoiner.get(), welcome);
        sendLine(fromJoiner.get(), "JOIN " + a(2));
    }
    EXPECT_EQ(joiner.korva().wait(15s), 1) << saidBy(joiner.korva());
    EXPECT_NE(joiner.korva().err().find(
                  "korva: the session at 10.30.0.3 could not prove that it knows this join code"),
              std::string::npos)
        << saidBy(joiner.korva());
    EXPECT_EQ(proof, "") << saidBy(joiner.korva());
    EXPECT_TRUE(said(h0->korva(), "korva: refused " + a(2) + ": no proof of the join code"));
    EXPECT_TRUE(holds(*h0, {{0, a(0)}}));
    EXPECT_EQ(h0->korva().out().find("joined from " + a(2)), std::string::npos)
        << saidBy(h0->korva());
}

// A coordinator of the test's own that knows the code and proves it, then sends lines after the
// proofs of which one does not check: the joining korva ends its part at that line, and its
// table never holds what the line said.
struct TaggedScript {
    const char* name;
    // The lines to send, made with the coordinator's end of the channel.
    std::function<std::vector<std::string>(korva::Channel&)> lines;
    const char* badLine;  // the start of the line that does not check
};
void PrintTo(const TaggedScript& c, std::ostream* os) {
    *os << c.name;
}

class LinesAfterTheProofs : public KorvaTest, public ::testing::WithParamInterface<TaggedScript> {};

TEST_P(LinesAfterTheProofs, EndTheJoinAtALineThatDoesNotCheck) {
    Fd listener = listenOn(*lan, 0);
    SessionHost joiner(*lan, 1, install.dir.path, 0);
    ASSERT_TRUE(readable(listener.get(), 10s)) << saidBy(joiner.korva());
    Fd conn(accept(listener.get(), nullptr, nullptr));
    auto hello = korva::parseHello(readLine(conn.get()));
    ASSERT_TRUE(std::holds_alternative<korva::SealedHello>(hello)) << saidBy(joiner.korva());
    const seal::Binding b =
        joinBinding(seal::makeChallenge(), std::get<korva::SealedHello>(hello).challenge);
    sendLine(conn.get(),
             korva::proveLine(
                 {b.coordinator, seal::prove(kCanonicalTestCode, seal::Role::Coordinator, b)}));
    auto proof = korva::parseProof(readLine(conn.get()));
    ASSERT_TRUE(proof &&
                seal::proofMatches(seal::prove(kCanonicalTestCode, seal::Role::Joiner, b), *proof))
        << saidBy(joiner.korva());
    korva::Channel channel(seal::channelKey(kCanonicalTestCode, b), seal::Role::Coordinator);
    for (const std::string& line : GetParam().lines(channel)) sendLine(conn.get(), line);
    EXPECT_EQ(joiner.korva().wait(15s), 1) << saidBy(joiner.korva());
    const std::string expected =
        "korva: the session's messages do not check: "s + GetParam().badLine;
    EXPECT_NE(joiner.korva().err().find(expected), std::string::npos) << saidBy(joiner.korva());
    EXPECT_EQ(joiner.korva().out().find("joined from 10.30.0.4"), std::string::npos)
        << saidBy(joiner.korva());
}

const std::string kSaltLine = korva::saltLine(seal::makeSalt());
const TaggedScript kTaggedScripts[] = {
    {"UntaggedSalt", [](korva::Channel&) { return std::vector<std::string>{kSaltLine}; }, "SALT "},
    {"SaltRewritten",
     [](korva::Channel& c) {
         std::string salt = c.tag(kSaltLine);
         salt[5] = salt[5] == '0' ? '1' : '0';
         return std::vector<std::string>{salt};
     },
     "SALT "},
    {"WelcomeRewritten",
     [](korva::Channel& c) {
         std::string salt = c.tag(kSaltLine);
         std::string welcome = c.tag("WELCOME 1 10.30.0.1 10.30.0.2 10.30.0.4");
         welcome.replace(welcome.find(" 10.30.0.4"), 10, "");
         return std::vector<std::string>{salt, welcome};
     },
     "WELCOME 1 10.30.0.1 10.30.0.2 "},
    {"JoinInjected",
     [](korva::Channel& c) {
         std::string salt = c.tag(kSaltLine);
         return std::vector<std::string>{salt, c.tag("WELCOME 1 10.30.0.1 10.30.0.2"),
                                         "JOIN 10.30.0.4"};
     },
     "JOIN 10.30.0.4"},
    {"JoinAfterALineDropped",
     [](korva::Channel& c) {
         std::string salt = c.tag(kSaltLine);
         std::string welcome = c.tag("WELCOME 1 10.30.0.1 10.30.0.2");
         c.tag("LEAVE 10.30.0.5");  // never arrives
         return std::vector<std::string>{salt, welcome, c.tag("JOIN 10.30.0.4")};
     },
     "JOIN 10.30.0.4 "},
};
INSTANTIATE_TEST_SUITE_P(Scripts, LinesAfterTheProofs, ::testing::ValuesIn(kTaggedScripts),
                         [](const auto& info) { return std::string(info.param.name); });

// A joiner of the test's own that proves the code and then sends a line without its tag: the
// coordinator drops it as a misbehaving peer, and the session goes on without it.
TEST_F(KorvaTest, AMemberWhoseLinesDoNotCheckIsDropped) {
    auto h0 = host(0, -1);
    Fd conn = connectTo(*lan, 1, 0);
    seal::Binding b;
    b.joiner = seal::makeChallenge();
    b.coordinatorAddress = Lan::address(0);
    b.joinerAddress = Lan::address(1);
    sendLine(conn.get(), korva::sealedHello(b.joiner));
    auto prove = korva::parseProve(readLine(conn.get()));
    ASSERT_TRUE(prove) << saidBy(h0->korva());
    b.coordinator = prove->challenge;
    ASSERT_TRUE(seal::proofMatches(seal::prove(kCanonicalTestCode, seal::Role::Coordinator, b),
                                   prove->proof))
        << saidBy(h0->korva());
    sendLine(conn.get(), korva::proofLine(seal::prove(kCanonicalTestCode, seal::Role::Joiner, b)));
    korva::Channel channel(seal::channelKey(kCanonicalTestCode, b), seal::Role::Joiner);
    EXPECT_TRUE(channel.open(readLine(conn.get()))) << saidBy(h0->korva());  // salt
    EXPECT_EQ(channel.open(readLine(conn.get())), "WELCOME 1 " + a(0) + " " + a(1))
        << saidBy(h0->korva());
    EXPECT_TRUE(holds(*h0, {{0, a(0)}, {1, a(1)}}));
    sendLine(conn.get(), "BYE");
    EXPECT_TRUE(said(h0->korva(),
                     "korva: dropped " + a(1) + ": a misbehaving peer: its messages do not check"));
    EXPECT_TRUE(holds(*h0, {{0, a(0)}}));
}

// A stranger that says the sealed hello and then never proves the code, and one that guesses:
// neither changes a table nor holds up a host that knows the code; the coordinator logs each
// refusal and, past the failures an address is allowed, refuses that address at once.
TEST_F(KorvaTest, StrangersWithoutTheCodeChangeNoTableAndHoldUpNobody) {
    auto h0 = host(0, -1);
    Fd silent = connectTo(*lan, 1, 0);
    sendLine(silent.get(), korva::sealedHello(seal::makeChallenge()));
    ASSERT_TRUE(korva::parseProve(readLine(silent.get()))) << saidBy(h0->korva());
    // While the stranger owes its proof, a host with the code joins.
    auto h2 = host(2, 0);
    EXPECT_TRUE(holds(*h2, {{0, a(0)}, {1, a(2)}}));
    EXPECT_TRUE(
        said(h0->korva(), "korva: refused " + a(1) + ": no proof of the join code in time"));
    EXPECT_EQ(readLine(silent.get()), "") << saidBy(h0->korva());  // and is hung up on

    int failures = 1;
    for (;; ++failures) {
        ASSERT_LE(failures, korva::kMaxFailedJoins) << saidBy(h0->korva());
        Fd guess = connectTo(*lan, 1, 0);
        sendLine(guess.get(), korva::sealedHello(seal::makeChallenge()));
        std::string answer = readLine(guess.get());
        if (answer.rfind("REFUSED", 0) == 0) {
            EXPECT_EQ(answer, "REFUSED too many failed joins from this address: try again later")
                << saidBy(h0->korva());
            break;
        }
        ASSERT_TRUE(korva::parseProve(answer)) << answer << saidBy(h0->korva());
        seal::Proof wrong{};
        sendLine(guess.get(), korva::proofLine(wrong));
        EXPECT_EQ(readLine(guess.get()), "REFUSED wrong join code") << saidBy(h0->korva());
    }
    EXPECT_EQ(failures, korva::kMaxFailedJoins) << saidBy(h0->korva());
    EXPECT_TRUE(said(h0->korva(), "korva: refused " + a(1) + ": too many failed joins"));
    // Another host is not held up by that address's failures.
    auto h3 = host(3, 0);
    for (SessionHost* h : {h0.get(), h2.get(), h3.get()})
        EXPECT_TRUE(holds(*h, {{0, a(0)}, {1, a(2)}, {2, a(3)}}));
}

TEST_F(KorvaTest, TheSessionKeyIsInAFileOnlyTheUserReadsForAsLongAsKorvaRuns) {
    auto h0 = host(0, -1);
    auto h1 = host(1, 0);
    auto h2 = host(2, 0);
    ASSERT_TRUE(holds(*h2, {{0, a(0)}, {1, a(1)}, {2, a(2)}}));
    std::vector<std::string> keys;
    for (SessionHost* h : {h0.get(), h1.get(), h2.get()}) {
        bool codeToo = true;
        std::string path = keyFileOf(h->engine(), &codeToo);
        ASSERT_FALSE(path.empty()) << saidBy(h->korva());
        EXPECT_FALSE(codeToo) << "the engine was given the join code";
        // The tool the engine started has it too.
        EXPECT_EQ(keyFileOf(h->tool()), path) << saidBy(h->korva());
        struct stat st {
        }, dir{};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        ASSERT_EQ(stat(fs::path(path).parent_path().c_str(), &dir), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(dir.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_size, 32);
        keys.push_back(slurp(path));
        for (pid_t pid : {h->korva().pid(), h->engine(), h->tool()}) {
            std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
            EXPECT_EQ(cmdline.find("S0K1"), std::string::npos) << cmdline;
        }
    }
    // One session key, the same on every host, that is not the code.
    EXPECT_EQ(keys[1], keys[0]);
    EXPECT_EQ(keys[2], keys[0]);
    EXPECT_EQ(keys[0].find("S0K1"), std::string::npos);

    // Gone however korva ends: an interrupt, an error (its engine killed), a terminate.
    std::string path1 = keyFileOf(h1->engine()), path2 = keyFileOf(h2->engine()),
                path0 = keyFileOf(h0->engine());
    h1->korva().signal(SIGINT);
    EXPECT_EQ(h1->korva().wait(15s), 0) << saidBy(h1->korva());
    EXPECT_FALSE(fs::exists(path1));
    EXPECT_FALSE(fs::exists(fs::path(path1).parent_path()));
    kill(h2->engine(), SIGKILL);
    EXPECT_EQ(h2->korva().wait(15s), 1) << saidBy(h2->korva());
    EXPECT_FALSE(fs::exists(fs::path(path2).parent_path()));
    EXPECT_EQ(h0->leave(), 0) << saidBy(h0->korva());
    EXPECT_FALSE(fs::exists(fs::path(path0).parent_path()));

    // The same code in a new session makes another key.
    auto again = host(0, -1);
    std::string path = keyFileOf(again->engine());
    ASSERT_FALSE(path.empty()) << saidBy(again->korva());
    EXPECT_NE(slurp(path), keys[0]);
}

// The key directories in dir: those korva names korva-XXXXXX.
std::set<std::string> keyDirectoriesIn(const fs::path& dir) {
    std::set<std::string> found;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("korva-", 0) == 0) found.insert(e.path());
    return found;
}

// korvas of one user on one machine sharing one directory for their keys: the key of a korva that
// was killed stays behind until the next korva starts, which removes it and nothing else.
TEST_F(KorvaTest, TheKeyOfAKilledKorvaIsRemovedByTheNextKorva) {
    auto h0 = host(0, -1);
    TempDir shared;
    const Environment env = {{"TMPDIR", shared.path.string()},
                             {"XDG_RUNTIME_DIR", shared.path.string()}};
    std::vector<std::unique_ptr<SessionHost>> joiners;
    for (int k : {1, 2}) {
        joiners.push_back(std::make_unique<SessionHost>(*lan, k, install.dir.path, 0, env));
        SessionHost& h = *joiners.back();
        ASSERT_TRUE(eventually([&] { return h.inSession() || !h.korva().running(); }));
        ASSERT_TRUE(h.inSession()) << saidBy(h.korva());
    }
    const std::string killed = fs::path(keyFileOf(joiners[0]->engine())).parent_path();
    const std::string running = fs::path(keyFileOf(joiners[1]->engine())).parent_path();
    ASSERT_EQ(keyDirectoriesIn(shared.path), (std::set<std::string>{killed, running}))
        << saidBy(joiners[0]->korva()) << saidBy(joiners[1]->korva());
    const std::string runningKey = slurp(running + "/session.key");

    joiners[0]->korva().signal(SIGKILL);
    ASSERT_EQ(joiners[0]->korva().wait(15s), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(killed + "/session.key"));

    auto next = std::make_unique<SessionHost>(*lan, 3, install.dir.path, 0, env);
    ASSERT_TRUE(eventually([&] { return next->inSession() || !next->korva().running(); }));
    ASSERT_TRUE(next->inSession()) << saidBy(next->korva());
    const std::string own = fs::path(keyFileOf(next->engine())).parent_path();
    EXPECT_EQ(keyDirectoriesIn(shared.path), (std::set<std::string>{running, own}));
    EXPECT_EQ(slurp(running + "/session.key"), runningKey);
    // The running korvas are untouched: both still in the session, their keys where they were.
    EXPECT_TRUE(holds(*h0, {{0, a(0)}, {2, a(2)}, {1, a(3)}}));
    for (SessionHost* h : {joiners[1].get(), next.get()})
        EXPECT_EQ(h->leave(), 0) << saidBy(h->korva());
    EXPECT_EQ(keyDirectoriesIn(shared.path), std::set<std::string>{});
}

TEST_F(KorvaTest, AnOpenSessionHasNoKey) {
    auto h0 = host(0, -1, {"--open"});
    auto h1 = korvaWithoutTerminal(1, {"--open", "--join", a(0)},
                                   {{"ZEF_KEY_FILE", "/nonexistent"}, {"KORVA_CODE", kTestCode}});
    ASSERT_TRUE(holds(*h1, {{0, a(0)}, {1, a(1)}})) << saidBy(*h1);
    EXPECT_EQ(keyFileOf(h0->engine()), "") << saidBy(h0->korva());
    EXPECT_TRUE(said(h0->korva(), "hosts join with: korva --open --join " + a(0)));
    EXPECT_TRUE(said(*h1, "korva: joined the session of " + a(0)));
    h1->signal(SIGTERM);
    EXPECT_EQ(h1->wait(15s), 0) << saidBy(*h1);
}

// An audio tool that cannot start, as RQaudio without a display: it says why and ends.
struct ToolThatCannotStart {
    TempDir dir;
    fs::path script = dir.path / "no-display";
    ToolThatCannotStart() {
        std::ofstream(script) << "#!/bin/sh\necho \"Error: Can't open display:\" >&2\nexit 1\n";
        fs::permissions(script, fs::perms::owner_all);
    }
};

// How long ago process pid started; zero when it is gone.
std::chrono::milliseconds ageOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto st = korva::parseProcessStat(text);
    if (!st) return {};
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const long long nowMs = boot.tv_sec * 1000LL + boot.tv_nsec / 1000000;
    return std::chrono::milliseconds(nowMs -
                                     (long long)(st->started * 1000 / sysconf(_SC_CLK_TCK)));
}

// How many times text is in korva's errors.
std::size_t timesSaid(const Process& korva, const std::string& text) {
    const std::string err = korva.err();
    std::size_t n = 0;
    for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
}

// A host whose audio tool did not start, or has ended, stays in the session without it: korva says
// so once; a host whose tool runs says nothing of it.
TEST_F(KorvaTest, SaysOnceThatTheAudioToolDidNotStartOrHasEnded) {
    ToolThatCannotStart failing;
    Installation broken{ENGINE_PATH, failing.script.string()};
    auto h0 = host(0, -1);
    SessionHost h1(*lan, 1, broken.dir.path, 0);
    const std::string didNotStart =
        "korva: the audio tool on this host did not start (see its message above); this host is "
        "in the session, but nobody hears it and it hears nobody\n";
    ASSERT_TRUE(said(h1.korva(), didNotStart));
    const std::string err = h1.korva().err();
    EXPECT_LT(err.find("Error: Can't open display:"), err.find(didNotStart)) << saidBy(h1.korva());
    // Host 0 opened the session before host 1 joined: its tool has long been seen.
    EXPECT_EQ(h0->korva().err().find("audio tool"), std::string::npos) << saidBy(h0->korva());

    // A tool killed once it is old enough to have started has ended, however busy korva is.
    const pid_t tool = h0->tool();
    ASSERT_GT(tool, 0) << saidBy(h0->korva());
    ASSERT_TRUE(eventually([&] { return ageOf(tool) > korva::kToolStartedAge; }, 30s))
        << saidBy(h0->korva());
    kill(tool, SIGKILL);
    const std::string ended =
        "korva: the audio tool on this host has ended; this host is still in the session, but "
        "nobody hears it and it hears nobody (quit leaves the session)\n";
    EXPECT_TRUE(said(h0->korva(), ended));
    // Neither host left, and each said it once.
    EXPECT_TRUE(holds(*h0, {{0, a(0)}, {1, a(1)}}));
    EXPECT_TRUE(h1.korva().running()) << saidBy(h1.korva());
    EXPECT_EQ(timesSaid(h1.korva(), "audio tool on this host"), 1u) << saidBy(h1.korva());
    EXPECT_EQ(timesSaid(h0->korva(), "audio tool on this host"), 1u) << saidBy(h0->korva());
    EXPECT_EQ(h1.leave(), 0) << saidBy(h1.korva());
}

// A command line korva does not understand: the problem in one line, and where to look.
TEST(KorvaCommandLine, NamesTheProblemInOneLine) {
    const struct {
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"somewhere"}, "unexpected argument somewhere"},
        {{"--join"}, "--join needs the host of the session"},
        {{"--join", "--open"}, "--join needs the host of the session"},
        {{"--port"}, "--port needs a port number"},
        {{"--join", "h", "--code-file"}, "--code-file needs the file that holds the join code"},
        {{"--open", "--code-file", "f"},
         "--open holds a session without a join code, so it takes no --code-file"},
        {{"--new-code", "--open"}, "--new-code takes no other arguments"},
        {{"--record"}, "--record needs the directory to record into"},
        {{"--record", "a", "--record=b"}, "--record is given twice"},
    };
    for (const auto& c : cases) {
        Process korva(KORVA_PATH, c.args);
        EXPECT_EQ(korva.wait(10s), 2) << c.problem << saidBy(korva);
        EXPECT_EQ(korva.err(), "korva: " + c.problem + "\nTry 'korva --help' for more.\n");
        EXPECT_EQ(korva.out(), "") << c.problem;
    }
}

// korva joining the session of host 0 from host k with a terminal of its own, a pseudo-terminal on
// which the test reads the prompt and types; its output and errors go to files, as any Process's.
class KorvaOnATerminal {
  public:
    KorvaOnATerminal(const Lan& lan, int k, const fs::path& install, const TempDir& temporary) {
        terminal_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!terminal_ || grantpt(terminal_.get()) != 0 || unlockpt(terminal_.get()) != 0)
            fail("posix_openpt");
        const std::string device = ptsname(terminal_.get());
        Environment env = {{"ZEF_PATH", install.string()}, {"TERMINAL", device}};
        ownTemporaryFiles(env, temporary);
        InNamespace in(lan.ns(k));
        // In a session of its own, korva's first open of the terminal makes it korva's
        // controlling terminal; korva then opens it as /dev/tty, as on a real one.
        korva_ = launch("/usr/bin/setsid",
                        {"/bin/sh", "-c", "exec 3<>\"$TERMINAL\" && exec \"$0\" \"$@\" 3>&-",
                         KORVA_PATH, "--join", Lan::dotted(0)},
                        env, "TERM");
    }
    ~KorvaOnATerminal() {
        if (korva_->running()) korva_->signal(SIGTERM);
        korva_->wait(15s);
    }

    Process& korva() { return *korva_; }

    // Waits until the terminal has shown the prompt n times in all; false when it has not within
    // the deadline (korva ended, or asks nothing).
    bool prompted(int n) {
        return eventually([&] {
            char buffer[256];
            while (readable(terminal_.get(), 0ms)) {
                ssize_t got = read(terminal_.get(), buffer, sizeof buffer);
                if (got <= 0) break;
                shown_.append(buffer, std::size_t(got));
            }
            return timesIn(shown_, "Join code: ") >= n;
        });
    }
    // Everything the terminal has shown.
    const std::string& shown() {
        prompted(0);
        return shown_;
    }
    void type(const std::string& text) { writeFully(terminal_.get(), text.data(), text.size()); }

  private:
    static int timesIn(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    Fd terminal_;
    std::string shown_;
    std::unique_ptr<Process> korva_;
};

// korva --join asks for the code only once it has found the session there, asks again for a code
// it does not take (three times in all), and a Ctrl+C at the prompt cancels the join.
TEST_F(KorvaTest, TheCodePromptComesAfterTheSessionIsFoundAndAsksAgain) {
    {
        // Nobody has opened a session on host 0: said at once, and nothing asked.
        KorvaOnATerminal early(*lan, 1, install.dir.path, temporary);
        EXPECT_EQ(early.korva().wait(15s), 1) << saidBy(early.korva());
        EXPECT_EQ(early.korva().err(),
                  "korva: cannot reach the session at " + a(0) + ":4990: Connection refused\n");
        EXPECT_EQ(early.shown().find("Join code"), std::string::npos) << early.shown();
    }
    auto h0 = host(0, -1);
    const std::string notTaken = "korva: the join code from the prompt is not one korva takes: ";
    {
        KorvaOnATerminal joiner(*lan, 1, install.dir.path, temporary);
        ASSERT_TRUE(joiner.prompted(1)) << joiner.shown() << saidBy(joiner.korva());
        joiner.type("TEST-C0DE-4ALL-H0ST-S0K!\n");
        ASSERT_TRUE(joiner.prompted(2)) << joiner.shown() << saidBy(joiner.korva());
        EXPECT_TRUE(
            said(joiner.korva(), notTaken + "character 24, '!', is not a letter or a digit"));
        EXPECT_TRUE(said(joiner.korva(), "; type it again\n"));
        joiner.type(kTestCode + "\n");
        EXPECT_TRUE(holds(joiner.korva(), {{0, a(0)}, {1, a(1)}}));
        EXPECT_TRUE(said(joiner.korva(), "korva: joined the session of " + a(0)));
        joiner.korva().signal(SIGINT);
        EXPECT_EQ(joiner.korva().wait(15s), 0) << saidBy(joiner.korva());
    }
    // The check before the prompt said nothing to the coordinator's log.
    EXPECT_EQ(h0->korva().err().find("turned away"), std::string::npos) << saidBy(h0->korva());
    {
        KorvaOnATerminal cancelled(*lan, 1, install.dir.path, temporary);
        ASSERT_TRUE(cancelled.prompted(1)) << cancelled.shown() << saidBy(cancelled.korva());
        cancelled.type("\x03");  // Ctrl+C
        EXPECT_EQ(cancelled.korva().wait(15s), 1) << saidBy(cancelled.korva());
        EXPECT_EQ(cancelled.korva().err(),
                  "korva: the join was cancelled at the code prompt; not joined\n");
    }
    {
        KorvaOnATerminal wrong(*lan, 1, install.dir.path, temporary);
        for (int n = 1; n <= 3; ++n) {
            ASSERT_TRUE(wrong.prompted(n)) << wrong.shown() << saidBy(wrong.korva());
            wrong.type("TEST-C0DE-4ALL-H0ST-S0K\n");
        }
        EXPECT_EQ(wrong.korva().wait(15s), 1) << saidBy(wrong.korva());
        const std::string shortCode =
            notTaken + "it has 19 letters and digits, and a code needs 20";
        EXPECT_EQ(timesSaid(wrong.korva(), shortCode), 3u) << saidBy(wrong.korva());
        EXPECT_TRUE(said(wrong.korva(), "; not joined after 3 tries\n"));
        EXPECT_EQ(wrong.korva().out(), "") << saidBy(wrong.korva());
    }
    EXPECT_TRUE(holds(*h0, {{0, a(0)}}));
}

}  // namespace
