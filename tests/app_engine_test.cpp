// A media tool's attachment through the client library against the real engine: the member
// mirror, quitting with and without a quit callback, engine loss, detach, and a tool that
// finds its data port taken. Each test runs in a network namespace of its own.
#include <gtest/gtest.h>

#include "lib/application.h"
#include "lib/host.h"
#include "lib/multicast.h"
#include "tests/harness.h"

using namespace harness;

namespace {

const uint32_t kHostB = ipv4("10.1.0.2");
const uint32_t kHostC = ipv4("10.1.0.3");
constexpr int kPort = 12567;

// Handles control messages until pred holds or time runs out.
template <typename Pred>
bool serveUntil(ZefApp* app, Pred pred, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        fd_set set;
        int top = zefAppGetFD(app, set);
        timeval tick{0, 20000};
        if (select(top + 1, &set, nullptr, nullptr, &tick) > 0) zefAppProcessIncoming(app, set);
    }
    return true;
}

// The receive loop of a tool: handles control messages for the given time.
void serveFor(ZefApp* app, std::chrono::milliseconds duration) {
    auto end = std::chrono::steady_clock::now() + duration;
    serveUntil(
        app, [&] { return std::chrono::steady_clock::now() > end; }, duration + 1s);
}

bool descriptorOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

class AppEngine : public ::testing::Test {
  public:
    void SetUp() override {
        enterFreshNetns();
        multicast = 0;
        korva.emplace();
        engine.emplace(
            ENGINE_PATH, std::vector<std::string>{"1", "2", "3", std::to_string(korva->port())},
            std::vector<std::pair<std::string, std::string>>{{"ZEF_PATH", tools.path.string()}});
        ASSERT_EQ(korva->accept().size(), 12u);
    }

    // A session in which this host is member 2 of three.
    void threeMembers() {
        korva->newSession(2, kHostB);
        korva->newPart(htonl(INADDR_LOOPBACK));
        korva->newPart(kHostC);
        ASSERT_TRUE(korva->sync());
    }

    TempDir tools;
    std::optional<FakeKorva> korva;
    std::optional<Process> engine;
};

TEST_F(AppEngine, MirrorFollowsTheEnginesMemberTable) {
    threeMembers();
    ZefApp* app = zefAppAttach(kPort);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(zefAppGetLocalHandle(app), -1);
    ASSERT_TRUE(serveUntil(app, [&] { return zefAppGetLocalHandle(app) >= 0; }));
    EXPECT_EQ(zefAppGetLocalHandle(app), 1);
    EXPECT_EQ(zefAppGetNumMembers(app), 3);
    const uint32_t hosts[] = {kHostB, htonl(INADDR_LOOPBACK), kHostC};
    for (int h = 0; h < 3; ++h) {
        EXPECT_TRUE(app->active[h]) << h;
        EXPECT_EQ(app->members[h].handle, h);
        EXPECT_EQ(nameIn(app->members[h].userName), "user");
        EXPECT_EQ(app->members[h].hostAddress, hosts[h]);
    }

    std::vector<std::string> seen;
    zefAppAddCallback(app, APP_CB_ADD_MEMBER,
                      AppMemberNotice([&](int h) { seen.push_back("add " + std::to_string(h)); }));
    zefAppAddCallback(app, APP_CB_DELETE_MEMBER, AppMemberNotice([&](int h) {
                          seen.push_back("delete " + std::to_string(h));
                      }));
    korva->deletePart(kHostC);
    korva->newPart(ipv4("10.1.0.4"));
    ASSERT_TRUE(serveUntil(app, [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"delete 2", "add 2"}));
    EXPECT_EQ(app->members[2].hostAddress, ipv4("10.1.0.4"));
    EXPECT_EQ(zefAppGetNumMembers(app), 3);
    zefAppDettach(app);
    korva->quit();
    EXPECT_EQ(engine->wait(), 0) << engine->err();
    EXPECT_EQ(engine->err(), "");
}

// Descriptors of the tool in the child, checked once the library has ended the process.
int childData = -1, childEngine = -1;
void reportClosedAtExit() {
    std::printf("sockets %s\n",
                descriptorOpen(childData) || descriptorOpen(childEngine) ? "still open" : "closed");
}

TEST_F(AppEngine, QuitEndsTheToolOrCallsItsCallback) {
    struct Case {
        std::string name;
        bool withCallback;
        std::function<void(AppEngine&)> trigger;
        std::string expectedErr;
    };
    const Case cases[] = {
        {"engine says quit", false, [](AppEngine& t) { t.korva->newSession(1, kHostB); }, ""},
        {"engine says quit, callback", true, [](AppEngine& t) { t.korva->newSession(1, kHostB); },
         ""},
        {"engine killed", false, [](AppEngine& t) { t.engine->signal(SIGKILL); },
         "App: engine killed, exitting...\n"},
        {"engine killed, callback", true, [](AppEngine& t) { t.engine->signal(SIGKILL); },
         "App: engine killed, exitting...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        threeMembers();
        // The child attaches and serves; the engine's end of its attach shows up as a pending
        // notification, after which the trigger fires.
        Fd ready[2];
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ready[0].reset(p[0]);
        ready[1].reset(p[1]);
        const bool withCallback = c.withCallback;
        const int signalFd = ready[1].get();
        // No thread of the test runs while the child lives: the child signals on the pipe when
        // it is attached, and the test fires the trigger itself.
        Child child([&] {
            ZefApp* app = zefAppAttach(kPort);
            if (!app) _exit(20);
            childData = app->dataSocket;
            childEngine = app->engineSocket;
            std::atexit(reportClosedAtExit);
            int calls = 0;
            if (withCallback) zefAppAddCallback(app, APP_CB_QUIT, AppNotice([&] { ++calls; }));
            serveUntil(app, [&] { return zefAppGetLocalHandle(app) >= 0; });
            (void)!write(signalFd, "x", 1);
            serveUntil(app, [&] { return calls > 0; });
            serveFor(app, 300ms);  // a lost engine is not reported twice
            std::printf("callback called %d time(s)\n", calls);
            zefAppDettach(app);
            std::fflush(stdout);
            _exit(7);
        });
        char b;
        if (readable(ready[0].get(), 10s) && read(ready[0].get(), &b, 1) == 1) c.trigger(*this);
        ChildResult r = child.finish();
        if (c.withCallback) {
            EXPECT_EQ(r.status, 7) << r.out << r.err;
            EXPECT_EQ(r.out, "callback called 1 time(s)\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out, "sockets closed\n");
        }
        EXPECT_EQ(r.err, c.expectedErr);
    }
}

TEST_F(AppEngine, DetachFreesTheEnginesSlotAndThePort) {
    threeMembers();
    for (int round = 0; round < 25; ++round) {  // more rounds than the engine has slots
        ZefApp* app = zefAppAttach(kPort);
        ASSERT_NE(app, nullptr) << round;
        ASSERT_TRUE(serveUntil(app, [&] { return zefAppGetLocalHandle(app) == 1; })) << round;
        int data = app->dataSocket, control = app->engineSocket;
        zefAppDettach(app);
        EXPECT_FALSE(descriptorOpen(data));
        EXPECT_FALSE(descriptorOpen(control));
    }
    ASSERT_TRUE(korva->sync());
    EXPECT_EQ(engine->err(), "");
    korva->quit();
    EXPECT_EQ(engine->wait(), 0) << engine->err();
}

TEST_F(AppEngine, SecondToolOnATakenDataPortFailsSilently) {
    threeMembers();
    ZefApp* first = zefAppAttach(kPort);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(serveUntil(first, [&] { return zefAppGetLocalHandle(first) == 1; }));
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(zefAppAttach(kPort), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(korva->sync());
    ASSERT_TRUE(korva->sync());
    EXPECT_EQ(engine->err(), "");  // no second connection reached the engine
    zefAppDettach(first);
    korva->quit();
    EXPECT_EQ(engine->wait(), 0) << engine->err();
}

TEST_F(AppEngine, WithoutAnEngineAttachFailsSilently) {
    korva->quit();
    ASSERT_EQ(engine->wait(), 0) << engine->err();
    // The engine's children (its tools, here failing to start) hold its listening socket until
    // they close what they inherited, which on a busy machine can be after the engine is gone.
    ASSERT_TRUE(eventually([] {
        try {
            FakeApp probe;
            return false;
        } catch (const std::exception&) {
            return true;  // refused: nothing listens on the control port
        }
    })) << "the control port still listens after the engine ended";
    testing::internal::CaptureStderr();
    EXPECT_EQ(zefAppAttach(kPort), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Fd again = udpSocket(kPort);  // the failed attach left the data port free
    EXPECT_TRUE(again);
}

}  // namespace

// The bytes a tool sends to its engine, seen by a stand-in engine.
TEST(AppEngineWire, AttachAndDetachCarryTheDataPort) {
    enterFreshNetns();
    multicast = 0;
    FakeEngine engine;
    ZefApp* app = zefAppAttach(kPort);
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(engine.accept());
    const Message& attach = *engine.attachMessage();
    EXPECT_EQ(attach.payload, (std::vector<uint8_t>{0x31, 0x17}));
    EXPECT_EQ(attach.header.length, 2);
    EXPECT_EQ(nameIn(attach.header.sender.userName), loginName().substr(0, 19));
    EXPECT_EQ(attach.header.sender.hostAddress, ownHostAddress());
    zefAppDettach(app);
    auto detach = engine.next();
    ASSERT_TRUE(detach);
    EXPECT_EQ(detach->header.tag, TAG_APP_DETACH);
    EXPECT_EQ(detach->payload, (std::vector<uint8_t>{0, 0, 0x31, 0x17}));
    EXPECT_TRUE(engine.closedByPeer());
}
