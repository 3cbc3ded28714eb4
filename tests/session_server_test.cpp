// The registry client: the registry host from the first line of servers.cfg, and the exchanges
// with a registry stand-in on port 4998 that a manager makes when it starts, asks for the users
// and quits; no registry, an unreachable one and one that answers badly.
#include <poll.h>
#include <sys/resource.h>

#include <thread>

#include "tests/session_fixture.h"

using namespace session_test;

namespace {

// Host names of the private hosts file: one of 48 characters and one a character longer, so that
// a name cut at the wrong place resolves to another address or to none.
const std::string kName48 = "registry-" + std::string(39, 'r');
const std::string kHosts = "127.0.0.7 registry\n127.0.0.8 " + kName48 + "\n127.0.0.9 " + kName48 +
                           "x\n10.99.0.1 faraway\n";

using RegistryConfig = ManagerTest;

TEST_F(RegistryConfig, FirstLineNamesTheRegistry) {
    useHostsFile(kHosts);
    struct Case {
        const char* what;
        std::optional<std::string> file;  // nullopt: no servers.cfg
        std::string name;
        const char* address;  // nullptr: no registry
    };
    const Case cases[] = {
        {"name and line end", "registry\n", "registry", "127.0.0.7"},
        {"only the first line is read", "registry\nfaraway\n", "registry", "127.0.0.7"},
        {"no line end: the last character goes", "registryX", "registry", "127.0.0.7"},
        {"no line end, shortened name unknown", "registry", "registr", nullptr},
        {"line of 60 characters", kName48 + "xyzzyxyzzyxy\n", kName48, "127.0.0.8"},
        {"line of 49 characters", kName48 + "x\n", kName48, "127.0.0.8"},
        {"line of 48 characters", kName48 + "\n", kName48, "127.0.0.8"},
        {"dotted address", "127.0.0.7\n", "127.0.0.7", "127.0.0.7"},
        {"unknown name", "nowhere.invalid\n", "nowhere.invalid", nullptr},
        {"empty first line", "\nregistry\n", "", nullptr},
        {"empty file", "", "", nullptr},
        {"no file", std::nullopt, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(zefPath.path / "servers.cfg");
        if (c.file) writeConfig(*c.file);
        const uint32_t expected = c.address ? ipv4(c.address) : 0;
        EXPECT_EQ(serverInit(), expected);
        EXPECT_EQ(server_id, expected);
        EXPECT_EQ(nameIn(server_name), c.name);
    }
}

TEST_F(RegistryConfig, InstallationDirectoryMustFitThePath) {
    // ZEF_PATH + "/servers.cfg" fits 104 bytes with its terminating zero up to a ZEF_PATH of 91
    // characters; a longer one is no registry, never a cut path.
    fs::path deep = zefPath.path;
    deep /= std::string(90 - zefPath.path.string().size(), 'd');  // 91 characters with the '/'
    ASSERT_EQ(deep.string().size(), 91u);
    fs::create_directories(deep);
    std::ofstream(deep / "servers.cfg") << "localhost\n";
    writeConfig("localhost\n");  // where a path cut to fit would lead
    fs::path deeper = deep.string() + "e";
    fs::create_directories(deeper);
    std::ofstream(deeper / "servers.cfg") << "localhost\n";
    struct Case {
        const char* what;
        std::optional<std::string> zefPathValue;
        uint32_t address;
    };
    const Case cases[] = {
        {"91 characters", deep.string(), htonl(INADDR_LOOPBACK)},
        {"92 characters", deeper.string(), 0},
        {"ZEF_PATH not set", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.zefPathValue)
            setenv("ZEF_PATH", c.zefPathValue->c_str(), 1);
        else
            unsetenv("ZEF_PATH");
        EXPECT_EQ(serverInit(), c.address);
    }
}

// ---------------------------------------------------------------------------------------------
// Exchanges

using RegistryExchange = ManagerTest;

// Answers one list request on another thread while the manager waits in zefServerUsers.
template <typename Answer>
std::optional<Message> answerUsersRequest(RegistryStandIn& registry, Answer answer,
                                          std::chrono::milliseconds wait = 5s) {
    std::optional<Message> request;
    std::thread registrySide([&] {
        request = registry.take(wait);
        if (request) answer(registry);
    });
    zefServerUsers();
    registrySide.join();
    return request;
}

TEST_F(RegistryExchange, ManagerPublishesQueriesAndWithdrawsItsUser) {
    writeConfig("localhost\n");
    FakeEngine engine;
    RegistryStandIn registry;
    ASSERT_EQ(zefSessionInitialize(), 1);
    ASSERT_TRUE(acceptManager(engine));
    EXPECT_TRUE(server);
    auto add = registry.take();
    ASSERT_TRUE(add);
    EXPECT_EQ(add->header.tag, TAG_SERVER_ADD);
    EXPECT_EQ(add->header.length, 0);
    expectClientSender(add->header);
    EXPECT_TRUE(registry.closedByClient());

    std::vector<std::vector<uint8_t>> replies;
    zefSessionAddCallback(103, [&](const uint8_t* d, int n) { replies.emplace_back(d, d + n); });
    struct Case {
        const char* what;
        std::function<void(RegistryStandIn&)> answer;
        std::vector<std::vector<uint8_t>> expectReplies;
        std::string expectErr;
        int32_t expectLocal;
    };
    const std::vector<uint8_t> users = {'a', 'n', 'n', 'a', '\n', 'b', 'o', '\n'};
    const std::vector<uint8_t> largest(kMaxPayload, 'u');
    const Case cases[] = {
        {"user list",
         [&](RegistryStandIn& r) { r.reply(TAG_SERVER_USERS_REPLY, users); },
         {users},
         "",
         0},
        {"empty list",
         [](RegistryStandIn& r) { r.reply(TAG_SERVER_USERS_REPLY, {}); },
         {{}},
         "",
         0},
        {"largest list",
         [&](RegistryStandIn& r) { r.reply(TAG_SERVER_USERS_REPLY, largest); },
         {largest},
         "",
         0},
        {"length beyond the bound",
         [](RegistryStandIn& r) {
             auto head = wireHeader(TAG_SERVER_USERS_REPLY, kMaxPayload + 1);
             r.write({head.begin(), head.end()});
             r.write(std::vector<uint8_t>(100, 'u'));
         },
         {},
         "",
         0},
        {"reply cut short",
         [](RegistryStandIn& r) {
             auto head = wireHeader(TAG_SERVER_USERS_REPLY, 10);
             r.write({head.begin(), head.end()});
             r.write({'a', 'b', 'c', 'd'});
             r.close();
         },
         {},
         "",
         0},
        {"closed without reply", [](RegistryStandIn& r) { r.close(); }, {}, "", 0},
        // Only the user list is taken from the registry.
        {"local member",
         [](RegistryStandIn& r) {
             r.reply(TAG_LOCAL_MEMBER, {0, 0, 0, 3});
         },
         {},
         "Manager: registry reply with tag 19 ignored, not a user list\n",
         0},
        // The registry says nothing, in the middle of a reply or at all: given up on after the
        // deadline.
        {"reply stalls",
         [](RegistryStandIn& r) {
             auto head = wireHeader(TAG_SERVER_USERS_REPLY, 10);
             r.write({head.begin(), head.end()});
             r.write({'a', 'b', 'c', 'd'});
         },
         {},
         "",
         0},
        {"accepted and silent", [](RegistryStandIn&) {}, {}, "", 0},
        {"tag outside the table",
         [](RegistryStandIn& r) { r.reply(30, {}); },
         {},
         "Manager: wrong message tag 30\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        replies.clear();
        localHandle = 0;
        testing::internal::CaptureStderr();
        auto request = answerUsersRequest(registry, c.answer);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expectErr);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->header.tag, TAG_SERVER_USERS);
        EXPECT_EQ(request->header.length, 0);
        expectClientSender(request->header);
        EXPECT_EQ(replies, c.expectReplies);
        EXPECT_EQ(localHandle, c.expectLocal);
        EXPECT_EQ(serv_socket, -1);
        registry.close();
    }

    EXPECT_EQ(zefSessionQuit(), 0);
    auto del = registry.take();
    ASSERT_TRUE(del);
    EXPECT_EQ(del->header.tag, TAG_SERVER_DELETE);
    expectClientSender(del->header);
    EXPECT_TRUE(registry.closedByClient());
    auto quit = engine.next();
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->header.tag, TAG_MANAGER_QUIT);
}

TEST_F(RegistryExchange, WithoutARegistryNothingIsSent) {
    FakeEngine engine;
    RegistryStandIn registry;  // on this host, where a request to address 0 would arrive
    int calls = 0;
    auto expectNoExchange = [&](const char* when) {
        SCOPED_TRACE(when);
        if (!registry.idle()) return ADD_FAILURE() << "a request reached the registry";
        zefSessionAddCallback(103, [&](const uint8_t*, int) { ++calls; });
        // A list request that did go out is answered by a close, so that the test goes on.
        auto request = answerUsersRequest(
            registry, [](RegistryStandIn& r) { r.close(); }, 300ms);
        EXPECT_FALSE(request) << "a list request reached the registry";
        EXPECT_EQ(calls, 0);
    };

    // No servers.cfg at the first initialisation: no add, list or delete.
    ASSERT_EQ(zefSessionInitialize(), 1);
    ASSERT_TRUE(acceptManager(engine));
    EXPECT_FALSE(server);
    expectNoExchange("no configuration");
    zefSessionQuit();
    EXPECT_TRUE(registry.idle());

    // A registry found once stays known to the flag, but a configuration that no longer names
    // one sends nothing to address 0.
    writeConfig("localhost\n");
    ASSERT_EQ(zefSessionInitialize(), 1);
    ASSERT_TRUE(acceptManager(engine));
    auto add = registry.take();
    ASSERT_TRUE(add);
    EXPECT_EQ(add->header.tag, TAG_SERVER_ADD);
    registry.close();
    writeConfig("nowhere.invalid\n");
    ASSERT_EQ(zefSessionInitialize(), 1);
    ASSERT_TRUE(acceptManager(engine));
    EXPECT_TRUE(server);
    expectNoExchange("configuration names no host");
    zefSessionQuit();
    EXPECT_TRUE(registry.idle());
}

TEST_F(RegistryExchange, UnreachableRegistryIsSilent) {
    useHostsFile(kHosts);
    struct Case {
        const char* what;
        std::string config;
    };
    const Case cases[] = {
        {"nothing listens", "registry\n"},
        {"no route to the host", "faraway\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetManager();
        writeConfig(c.config);
        FakeEngine engine;
        int calls = 0;
        testing::internal::CaptureStderr();
        int result = zefSessionInitialize();
        zefSessionAddCallback(103, [&](const uint8_t*, int) { ++calls; });
        zefServerUsers();
        zefSessionQuit();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(server);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(serv_socket, -1);
        ASSERT_TRUE(acceptManager(engine));
        auto quit = engine.next();
        ASSERT_TRUE(quit);
        EXPECT_EQ(quit->header.tag, TAG_MANAGER_QUIT);
    }
}

TEST_F(RegistryExchange, NoSocketForARequestIsReported) {
    RegistryStandIn registry;
    testing::internal::CaptureStderr();
    int result = withoutDescriptors(
        [] { return sendServerMessage(htonl(INADDR_LOOPBACK), TAG_SERVER_ADD, nullptr, 0); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Manager: socket opening error\n");
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(registry.idle());
}

// ---------------------------------------------------------------------------------------------
// The registry's reply, handled without a connection: only the user list is taken.

using RegistryReply = ManagerTest;

TEST_F(RegistryReply, OnlyTheUserListReachesTheManager) {
    std::vector<std::string> seen;
    recordEveryCallback(seen);
    // Some state for a reply taken as an engine message to change.
    auto frank = memberBytes(2, "frank", htonl(INADDR_LOOPBACK));
    zefEngineMessageHandle(TAG_ADD_MEMBER, frank.data(), int(frank.size()));
    localHandle = 2;
    seen.clear();
    const auto memberBefore = member;
    const auto activeBefore = memberActive;
    for (int tag = 0; tag < 256; ++tag) {
        SCOPED_TRACE("tag " + std::to_string(tag));
        // What each tag would act on if it were taken from the engine: a handle for DELETE and
        // LOCAL, a member record for the others.
        const bool handle = tag == TAG_DELETE_MEMBER || tag == TAG_LOCAL_MEMBER;
        std::vector<uint8_t> payload = handle ? handleBytes(tag == TAG_DELETE_MEMBER ? 2 : 5)
                                              : memberBytes(7, "mallory", htonl(INADDR_LOOPBACK));
        std::string expectedErr;
        std::vector<std::string> expectedSeen;
        if (tag == TAG_SERVER_USERS_REPLY)
            expectedSeen = {"103 " + std::string(payload.begin(), payload.end())};
        else if (tag >= TAG_INVITATION_RECEIVED && tag <= TAG_INVITATION_DELIVERED)
            expectedErr = "Manager: registry reply with tag " + std::to_string(tag) +
                          " ignored, not a user list\n";
        else
            expectedErr = "Manager: wrong message tag " + std::to_string(tag) + "\n";
        seen.clear();
        testing::internal::CaptureStderr();
        zefRegistryReplyHandle(uint8_t(tag), payload.data(), int(payload.size()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expectedErr);
        EXPECT_EQ(seen, expectedSeen);
        EXPECT_EQ(localHandle, 2);
        EXPECT_TRUE(memberActive == activeBefore);
        for (int h = 0; h < kMaxMembers; ++h)
            EXPECT_EQ(packMember(member[h]), packMember(memberBefore[h])) << "slot " << h;
    }
}

// A registry host that takes no new connection (its queue of connections not yet accepted is
// full) is given up on: the manager goes on without a reply and without a word.
TEST_F(RegistryReply, RegistryThatTakesNoConnectionIsGivenUp) {
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = ipv4Address(htonl(INADDR_LOOPBACK), kRegistryPort);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // Fill the queue until a connection request goes unanswered.
    std::vector<Fd> waiting;
    for (bool stuck = false; !stuck && waiting.size() < 16;) {
        Fd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        if (connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ASSERT_EQ(errno, EINPROGRESS);
            pollfd p{c.get(), POLLOUT, 0};
            stuck = poll(&p, 1, 500) == 0;
        }
        waiting.push_back(std::move(c));
    }
    ASSERT_LT(waiting.size(), 16u) << "the registry's queue never filled";

    writeConfig("localhost\n");
    ASSERT_NE(serverInit(), 0u);
    int calls = 0;
    zefSessionAddCallback(103, [&](const uint8_t*, int) { ++calls; });
    testing::internal::CaptureStderr();
    zefServerUsers();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(serv_socket, -1);
}

}  // namespace
