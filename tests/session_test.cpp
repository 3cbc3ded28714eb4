// The session-manager interface against a stand-in engine that serves managers: the messages it
// accepts and their callbacks, malformed messages, the requests on the wire, the callback table,
// the ways the manager ends; and against the real engine, which refuses managers.
#include <sys/resource.h>

#include "tests/session_fixture.h"

using namespace session_test;

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const uint32_t kNoName = ipv4("10.20.30.40");  // no name anywhere, and no route to a resolver

using SessionDispatch = ManagerTest;

// Each row sends one message from the fake engine and serves it, with stderr captured only around
// serveOne. Rows depend on their order. The add of handle 2 (frank) must come before the delete of
// handle 2, which reports frank's stored record. The local-member row sets localHandle to 2, which
// the checks after the loop read.
TEST_F(SessionDispatch, EveryAcceptedTagReachesItsCallback) {
    FakeEngine engine;
    ASSERT_EQ(zefSessionInitialize(), 1);
    // zefSessionInitialize returns 1 when it succeeds, and acceptManager takes the manager's
    // connection on the engine side. Callbacks are recorded only after this, because initialising
    // clears callbacks registered before it (see
    // SecondInitializeEmptiesTheMirrorAndKeepsTheCallbacks).
    ASSERT_TRUE(acceptManager(engine));
    std::vector<std::string> seen;
    recordEveryCallback(seen);

    // expectSeen holds the recorded callback lines as "tag user@host". A name that resolves is
    // shown as its host name, and an address with no name is shown as its dotted quad.
    struct Case {
        uint8_t tag;
        std::vector<uint8_t> payload;
        std::vector<std::string> expectSeen;
        std::string expectErr;
    };
    // Tags 16 and 19 are served without any callback. Tags 30 and TAG_QUIT print a wrong-tag line
    // but still count as served, so a stray tag does not end the connection. Tag 103 with an empty
    // payload still calls its callback, and the line shows nothing after the tag.
    const Case cases[] = {
        {13, memberBytes(3, "alice", kLoopback), {"13 alice@localhost"}, ""},
        {14, memberBytes(4, "bob", kNoName), {"14 bob@10.20.30.40"}, ""},
        {15, memberBytes(0, "carol", kLoopback), {"15 carol@localhost"}, ""},
        {21, memberBytes(0, "dave", kNoName), {"21 dave@10.20.30.40"}, ""},
        {22, memberBytes(0, "erin", kLoopback), {"22 erin@localhost"}, ""},
        {17, memberBytes(2, "frank", kNoName), {"17 frank@10.20.30.40"}, ""},
        {17, memberBytes(19, "grace", kLoopback), {"17 grace@localhost"}, ""},
        {18, handleBytes(2), {"18 frank@10.20.30.40"}, ""},
        {19, handleBytes(2), {}, ""},
        {20, {'s', 't', 'a', 'r', 't'}, {"20 start"}, ""},
        {103, {'u', 's', 'e', 'r', 's'}, {"103 users"}, ""},
        {103, {}, {"103 "}, ""},
        {16, {1, 2, 3}, {}, ""},
        {30, {}, {}, "Manager: wrong message tag 30\n"},
        {TAG_QUIT, {}, {}, "Manager: wrong message tag 23\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("tag " + std::to_string(c.tag));
        // Cleared on every row so that each row's expectations stand alone.
        seen.clear();
        engine.send(c.tag, c.payload);
        testing::internal::CaptureStderr();
        bool served = serveOne();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expectErr);
        // Checked after stderr is compared, so a refused tag still shows its message before the
        // row stops.
        ASSERT_TRUE(served);
        EXPECT_EQ(seen, c.expectSeen);
    }
    // The mirror after the adds, the delete and the local member.
    EXPECT_EQ(memberActive[2], 0);
    EXPECT_EQ(nameIn(member[2].userName), "frank");  // a deleted record stays in its slot
    // Handle 19 is the highest slot accepted here; handle 20 is refused in
    // MalformedMessagesAreIgnored.
    EXPECT_EQ(memberActive[19], 1);
    EXPECT_EQ(member[19].hostAddress, kLoopback);
    EXPECT_EQ(localHandle, 2);
    // Handles 3, 4 and 0 were named only by the non-add records (tags 13, 14, 15, 21 and 22).
    for (int h : {0, 3, 4}) EXPECT_EQ(memberActive[h], 0) << "invitations leave the mirror alone";
    // A deleted member makes the system reap the manager program's children.
    struct sigaction now {};
    // With a null new action, sigaction only reads the current disposition.
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

// A 22-character user and a 60-character host go in, and the callback sees at most 19 and 51
// characters of them. The user field of a callback record has 20 bytes, as the unterminated-record
// request in EachRequestIsOneMessage shows.
TEST_F(SessionDispatch, NamesAreCutToTheirFields) {
    const std::string longHost(60, 'h');
    useHostsFile("10.20.30.41 " + longHost + "\n");
    std::vector<std::string> seen;
    recordEveryCallback(seen);
    const std::string longUser(22, 'u');  // the most a member record holds
    std::vector<uint8_t> record = memberBytes(1, longUser.c_str(), ipv4("10.20.30.41"));
    // Called directly, without initialising or connecting, which the dispatch does not need.
    zefEngineMessageHandle(TAG_ADD_MEMBER, record.data(), int(record.size()));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "17 " + longUser.substr(0, 19) + "@" + longHost.substr(0, 51));
    EXPECT_EQ(nameIn(member[1].userName), longUser);  // the mirror keeps the whole record
}

// Every malformed row must print the malformed line, call no callback, and leave localHandle and
// every mirror slot as they were.
TEST_F(SessionDispatch, MalformedMessagesAreIgnored) {
    std::vector<std::string> seen;
    recordEveryCallback(seen);
    // A non-default value, so that a local-member message slipping through would show as a change.
    localHandle = 7;
    struct Case {
        const char* what;
        uint8_t tag;
        std::vector<uint8_t> payload;
    };
    std::vector<Case> cases = {
        {"add without payload", 17, {}},
        {"add of handle 20", 17, memberBytes(20, "x", kLoopback)},
        {"add of handle 255", 17, memberBytes(255, "x", kLoopback)},
        {"delete without payload", 18, {}},
        {"delete, three bytes", 18, {0, 0, 0}},
        {"delete of handle 20", 18, handleBytes(20)},
        {"delete of handle -1", 18, handleBytes(-1)},
        {"delete of handle 2^31-1", 18, handleBytes(INT32_MAX)},
        {"local, three bytes", 19, {0, 0, 0}},
        {"local of handle 20", 19, handleBytes(20)},
        {"local of handle -2", 19, handleBytes(-2)},
    };
    // Each tag that carries a member record also gets a record one byte short; pop_back drops its
    // last byte.
    for (uint8_t tag : {13, 14, 15, 17, 21, 22}) {
        auto shortRecord = memberBytes(1, "x", kLoopback);
        shortRecord.pop_back();
        cases.push_back({"record one byte short", tag, shortRecord});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", tag " + std::to_string(c.tag));
        // Exactly the payload's bytes on the heap, so that a read past them is caught.
        auto bytes = std::make_unique<uint8_t[]>(c.payload.size());
        std::copy(c.payload.begin(), c.payload.end(), bytes.get());
        testing::internal::CaptureStderr();
        // An empty payload is passed as a null pointer with length 0, the way a message without
        // payload arrives.
        zefEngineMessageHandle(c.tag, c.payload.empty() ? nullptr : bytes.get(),
                               int(c.payload.size()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Manager: malformed message with tag " + std::to_string(c.tag) + " ignored\n");
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(localHandle, 7);
        for (int h = 0; h < kMaxMembers; ++h) EXPECT_EQ(memberActive[h], 0) << h;
    }
    // The edges that are accepted.
    auto minusOne = handleBytes(-1);
    zefEngineMessageHandle(TAG_LOCAL_MEMBER, minusOne.data(), 4);
    EXPECT_EQ(localHandle, -1) << "no local member";
    // Bytes beyond a full member record are ignored. The add with one extra byte goes through as a
    // normal add of handle 5.
    auto longer = memberBytes(5, "y", kLoopback);
    longer.push_back(0xEE);
    zefEngineMessageHandle(TAG_ADD_MEMBER, longer.data(), int(longer.size()));
    EXPECT_EQ(seen, std::vector<std::string>{"17 y@localhost"});
}

// The manager's socket is replaced by the write end of a pipe, and reading from a write-only end
// fails. The manager must report the error and keep its descriptor instead of dropping the
// connection.
TEST_F(SessionDispatch, ReadErrorDropsTheMessageAndKeepsTheConnection) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Fd readEnd(p[0]), writeEnd(p[1]);
    managerData.socket = writeEnd.get();  // reading from it fails
    testing::internal::CaptureStderr();
    zefReadEngineMessage();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Manager: data reading error\n");
    EXPECT_EQ(managerData.socket, writeEnd.get());
    // Put back to 0, the value a failed initialisation leaves, before the Fd objects close the
    // pipe.
    managerData.socket = 0;
}

// ---------------------------------------------------------------------------------------------
// Requests

using SessionRequests = ManagerTest;

// Builds a record with only its two names set through setName; every other field keeps its
// default.
UserHostRecord userAt(const char* user, const char* host) {
    UserHostRecord r;
    setName(r.userName, user);
    setName(r.hostName, host);
    return r;
}

// Each request must return its result and write exactly one message. The message's tag, length and
// sender are checked, then its payload is compared whole, at chosen offsets, or by unpacked
// fields.
TEST_F(SessionRequests, EachRequestIsOneMessage) {
    FakeEngine engine;
    ASSERT_EQ(zefSessionInitialize(), 1);
    ASSERT_TRUE(acceptManager(engine));
    // The message the manager sent when it connected carries the same client sender as every
    // request.
    expectClientSender(engine.attachMessage()->header);

    // A record whose user name fills its field with no terminating zero.
    UserHostRecord unterminated = userAt("", "localhost");
    // Every byte of the user field is 'z', so the request must stop at the field's size instead of
    // looking for a zero.
    std::memset(unterminated.userName, 'z', sizeof unterminated.userName);

    struct Case {
        const char* what;
        std::function<int()> request;
        int result;
        uint8_t tag;
        std::vector<uint8_t> payload;      // expected bytes
        std::vector<std::size_t> checked;  // offsets compared; empty: every byte
        std::size_t size;
    };
    // An invitation's record, compared by the name and address it carries: the handle and the
    // bytes after the name's terminating zero carry no meaning.
    auto invitation = [](const std::string& name, uint32_t address) {
        return memberBytes(0, name.c_str(), address);
    };
    // This list holds only kMemberRecordSize, which is not an offset inside any payload. It works
    // as a marker: rows carrying it are compared by unpacked fields in the loop below.
    const std::vector<std::size_t> byFields = {kMemberRecordSize};
    auto range = [](std::size_t from, std::size_t to) {
        std::vector<std::size_t> r;
        for (std::size_t i = from; i < to; ++i) r.push_back(i);
        return r;
    };
    // Data records: the head up to the port carries no meaning; port, type, data, trailing byte.
    const std::vector<uint8_t> hi = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x17, 0, 2, 'h', 'i', 0};
    const std::vector<uint8_t> noData = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x17, 0, 2, 0, 0};
    const std::vector<uint8_t> negative = {0,    0,    0,    0,    0,    0,    0, 0,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0};
    const Case cases[] = {
        {"create", [] { return zefSessionCreate(); }, 1, TAG_CREATE_SESSION, {}, {}, 0},
        {"query", [] { return zefSessionQueryMembers(); }, 1, TAG_QUERY_MEMBERS, {}, {}, 0},
        {"start app",
         [] { return zefSessionStartApp(0x01020304); },
         1,
         TAG_START_APP,
         {1, 2, 3, 4},
         {},
         4},
        {"reset", [] { return zefSessionReset(); }, 1, TAG_RESET_SESSION, {}, {}, 0},
        {"save init", [] { return zefSessionSaveInit(); }, 1, TAG_SAVE_INIT, {}, {}, 0},
        {"save close", [] { return zefSessionSaveClose(); }, 1, TAG_SAVE_CLOSE, {}, {}, 0},
        {"restore init", [] { return zefSessionRestoreInit(); }, 1, TAG_RESTORE_INIT, {}, {}, 0},
        {"restore close", [] { return zefSessionRestoreClose(); }, 1, TAG_RESTORE_CLOSE, {}, {}, 0},
        {"data 'hi'", [] { return zefSessionSendToApp(12567, 2, "hi", 2), 1; }, 1, TAG_APP_DATA, hi,
         range(8, 16), 17},
        {"no data", [] { return zefSessionSendToApp(12567, 2, nullptr, 0), 1; }, 1, TAG_APP_DATA,
         noData, range(8, 15), 16},
        {"port -1, type -2", [] { return zefSessionSendToApp(-1, -2, "", 0), 1; }, 1, TAG_APP_DATA,
         negative, range(8, 15), 16},
        {"invite", [] { return zefSessionAddMember("dave", "localhost"); }, 1, TAG_INVITE_MEMBER,
         invitation("dave", kLoopback), byFields, 28},
        {"invite, dotted host", [] { return zefSessionAddMember("dave", "10.20.30.40"); }, 1,
         TAG_INVITE_MEMBER, invitation("dave", kNoName), byFields, 28},
        {"invite, long user", [] { return zefSessionAddMember(std::string(30, 'l'), "localhost"); },
         1, TAG_INVITE_MEMBER, invitation(std::string(22, 'l'), kLoopback), byFields, 28},
        {"accept", [] { return zefSessionAcceptInvitation(userAt("erin", "localhost")); }, 1,
         TAG_ACCEPT_INVITATION, invitation("erin", kLoopback), byFields, 28},
        {"accept, user name fills its field",
         [&] { return zefSessionAcceptInvitation(unterminated); }, 1, TAG_ACCEPT_INVITATION,
         invitation(std::string(20, 'z'), kLoopback), byFields, 28},
        {"reject", [] { return zefSessionRejectInvitation(userAt("erin", "127.0.0.1")); }, 1,
         TAG_REJECT_INVITATION, invitation("erin", kLoopback), byFields, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.request(), c.result);
        auto m = engine.next();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->header.tag, c.tag);
        EXPECT_EQ(m->header.length, int32_t(c.size));
        // Asserted before any indexing. It also guarantees that the fixed-extent spans below match
        // the payload's real size.
        ASSERT_EQ(m->payload.size(), c.size);
        expectClientSender(m->header);
        if (c.checked == byFields) {
            auto got = unpackMember(std::span<const uint8_t, kMemberRecordSize>(m->payload));
            auto want = unpackMember(std::span<const uint8_t, kMemberRecordSize>(c.payload));
            EXPECT_EQ(nameIn(got.userName), nameIn(want.userName));
            EXPECT_EQ(got.hostAddress, want.hostAddress);
            continue;
        }
        // An empty offset list means the whole payload is compared, and the loop below then checks
        // nothing.
        if (c.checked.empty()) {
            EXPECT_EQ(m->payload, c.payload);
        }
        for (std::size_t i : c.checked) EXPECT_EQ(m->payload[i], c.payload[i]) << "byte " << i;
    }

    // Unresolvable hosts: nothing is sent.
    const std::function<int()> refused[] = {
        [] { return zefSessionAddMember("dave", "no-such-host.invalid"); },
        [] { return zefSessionAcceptInvitation(userAt("dave", "no-such-host.invalid")); },
        [] { return zefSessionRejectInvitation(userAt("dave", "")); },
    };
    for (const auto& r : refused) EXPECT_EQ(r(), 0);
    EXPECT_TRUE(silent(engine.fd()));
}

// After a local-member message sets handle 5, creating a session makes this manager member 0.
TEST_F(SessionRequests, CreateMakesTheManagerMemberZero) {
    FakeEngine engine;
    ASSERT_EQ(zefSessionInitialize(), 1);
    ASSERT_TRUE(acceptManager(engine));
    auto five = handleBytes(5);
    zefEngineMessageHandle(TAG_LOCAL_MEMBER, five.data(), 4);
    ASSERT_EQ(localHandle, 5);
    zefSessionCreate();
    EXPECT_EQ(localHandle, 0);
}

TEST_F(SessionRequests, NothingIsWrittenWithoutAConnection) {
    // Before initialisation, and after the quit even when the descriptor number is in use again.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Fd readEnd(p[0]), writeEnd(p[1]);
    // Before initialising, a query still returns 1 but has no connection to write to, and quit
    // returns -1.
    EXPECT_EQ(zefSessionQueryMembers(), 1);
    EXPECT_EQ(zefSessionQuit(), -1);

    FakeEngine engine;
    ASSERT_EQ(zefSessionInitialize(), 1);
    ASSERT_TRUE(acceptManager(engine));
    const int old = managerData.socket;
    EXPECT_EQ(zefSessionQuit(), 0);
    auto quit = engine.next();
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->header.tag, TAG_MANAGER_QUIT);
    EXPECT_TRUE(engine.closedByPeer());
    // dup takes the lowest free descriptor. Getting the old socket number back proves the manager
    // closed its socket on quitting.
    Fd reused(dup(writeEnd.get()));
    ASSERT_EQ(reused.get(), old) << "the test needs the old number in use";
    EXPECT_EQ(zefSessionQueryMembers(), 1);
    zefSessionSendToApp(12567, 2, "hi", 2);
    char c;
    // Non-blocking, so that an empty pipe makes read return -1 instead of waiting.
    EXPECT_EQ(fcntl(readEnd.get(), F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(read(readEnd.get(), &c, 1), -1) << "nothing was written to the reused descriptor";
    fd_set set;
    // After the quit, descriptor 0 must not be placed in the set the manager fills.
    zefSessionGetFD(set);
    EXPECT_FALSE(FD_ISSET(0, &set));
}

// ---------------------------------------------------------------------------------------------
// Callback table

using SessionCallbacks = ManagerTest;

// Valid user and data callbacks are registered for 17 and 20 first. Every later registration,
// whether of an unknown type or of the wrong kind for its type, must print the refusal and change
// nothing.
TEST_F(SessionCallbacks, TypesOutsideTheTableAreRefused) {
    int userCalls = 0, dataCalls = 0;
    SessionUserNotice user = [&](const UserHostRecord&) { ++userCalls; };
    SessionDataNotice data = [&](const uint8_t*, int) { ++dataCalls; };
    zefSessionAddCallback(17, user);
    zefSessionAddCallback(20, data);
    struct Case {
        int16_t type;
        bool userKind;
    };
    // 16 and 19 are messages without a callback; the others are outside the table, or a
    // callback of the wrong kind for its type; 17 + 256 and -103 differ from table entries
    // only beyond the low byte or in sign.
    const Case cases[] = {{16, true}, {16, false},  {19, true},  {19, false}, {0, true},
                          {23, true}, {104, false}, {-1, true},  {273, true}, {-103, false},
                          {20, true}, {103, true},  {17, false}, {13, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.userKind ? " user" : " data"));
        testing::internal::CaptureStderr();
        // The refused callbacks fail the test if they are ever called, so storing one by mistake
        // would show up.
        if (c.userKind)
            zefSessionAddCallback(c.type, SessionUserNotice([](const UserHostRecord&) {
                                      ADD_FAILURE() << "stored";
                                  }));
        else
            zefSessionAddCallback(
                c.type, SessionDataNotice([](const uint8_t*, int) { ADD_FAILURE() << "stored"; }));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Manager: Unknown control callback type\n");
    }
    // The earlier registrations are still the ones called.
    auto record = memberBytes(1, "x", kLoopback);
    zefEngineMessageHandle(TAG_ADD_MEMBER, record.data(), int(record.size()));
    // Only three bytes of the record are sent as payload. Tag 103 gets no callback, because its
    // only registration here was the wrong kind and was refused.
    zefEngineMessageHandle(TAG_APP_START_NOTICE, record.data(), 3);
    zefEngineMessageHandle(TAG_SERVER_USERS_REPLY, record.data(), 3);
    EXPECT_EQ(userCalls, 1);
    EXPECT_EQ(dataCalls, 1);
}

TEST_F(SessionCallbacks, SecondInitializeEmptiesTheMirrorAndKeepsTheCallbacks) {
    FakeEngine engine;
    // Callbacks registered before the first initialisation are cleared by it.
    int early = 0;
    // Registered before the first initialisation, which clears it; the empty users reply below
    // must not reach it.
    zefSessionAddCallback(103, [&](const uint8_t*, int) { ++early; });
    ASSERT_EQ(zefSessionInitialize(), 1);
    ASSERT_TRUE(acceptManager(engine));
    zefEngineMessageHandle(TAG_SERVER_USERS_REPLY, nullptr, 0);
    EXPECT_EQ(early, 0);

    std::vector<std::string> seen;
    recordEveryCallback(seen);
    engine.addMember(4, kLoopback, "heidi");
    ASSERT_TRUE(serveOne());
    ASSERT_EQ(memberActive[4], 1);
    // Duplicating the engine's end of the first connection keeps it open, so the manager's close
    // can be seen after it reconnects.
    Fd oldPeer(dup(engine.fd()));

    ASSERT_EQ(zefSessionInitialize(), 1);
    ASSERT_TRUE(acceptManager(engine));
    // Initialising again empties the mirror. The heidi callback line still appears in seen, which
    // shows that the callbacks survive.
    EXPECT_EQ(memberActive[4], 0);
    // The descriptor becomes readable within two seconds, and recv returning 0 marks the end of
    // stream.
    EXPECT_TRUE(readable(oldPeer.get(), 2s) && recv(oldPeer.get(), nullptr, 0, 0) == 0)
        << "the earlier connection was closed";
    engine.addMember(6, kLoopback, "ivan");
    ASSERT_TRUE(serveOne());
    EXPECT_EQ(seen, (std::vector<std::string>{"17 heidi@localhost", "17 ivan@localhost"}));
}

// ---------------------------------------------------------------------------------------------
// Ending

using SessionExit = ManagerTest;

// Serves the engine connection until the library ends the process.
[[noreturn]] void serveForever() {
    // serveOne waits up to a second per round. The loop only stops when the library ends the
    // process.
    for (;;) serveOne(1s);
}

// Each row runs an initialised manager in a child and checks its exit status and stderr. Engine
// trouble must end the manager with status 0. Status 20 marks a failed initialisation, and the
// "largest length" row exits with the callback's verdict instead.
TEST_F(SessionExit, EngineTroubleEndsTheManagerWithStatusZero) {
    struct Case {
        const char* what;
        bool listen;
        std::function<void(FakeEngine&)> engineSide;  // after taking the manager's connection
        std::function<void()> managerSide;            // after initialising
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"no engine", false, nullptr, serveForever, 0, "Manager: can not connect to engine\n"},
        {"engine closes", true, [](FakeEngine& e) { e.close(); }, serveForever, 0,
         "Manager: engine killed, exitting...\n"},
        {"engine closes within a message", true,
         [](FakeEngine& e) {
             // The header announces 28 bytes but only 3 follow before the close.
             auto head = wireHeader(TAG_ADD_MEMBER, 28);
             writeAll(e.fd(), head.data(), int(head.size()));
             writeAll(e.fd(), "abc", 3);
             e.close();
         },
         serveForever, 0, "Manager: engine killed, exitting...\n"},
        {"engine falls silent within a message", true,
         [](FakeEngine& e) {
             // Same truncated message, but the connection stays open. The row expects the same
             // exit as a close, so a stalled message must not keep the manager waiting forever.
             auto head = wireHeader(TAG_ADD_MEMBER, 28);
             writeAll(e.fd(), head.data(), int(head.size()));
             writeAll(e.fd(), "abc", 3);  // and the connection stays open
         },
         serveForever, 0, "Manager: engine killed, exitting...\n"},
        {"length beyond the bound", true,
         [](FakeEngine& e) {
             // One byte over kMaxPayload. The header alone, with no payload behind it, must end
             // the manager.
             auto head = wireHeader(TAG_SERVER_USERS_REPLY, kMaxPayload + 1);
             writeAll(e.fd(), head.data(), int(head.size()));  // and the connection stays open
         },
         serveForever, 0, "Manager: engine killed, exitting...\n"},
        {"largest length", true,
         [](FakeEngine& e) { e.send(TAG_SERVER_USERS_REPLY, std::vector<uint8_t>(kMaxPayload)); },
         [] {
             // The callback exits with 1 only when it receives all kMaxPayload bytes; any other
             // length exits with 0, which the row's status of 1 rejects.
             zefSessionAddCallback(103, [](const uint8_t*, int n) { _exit(n == kMaxPayload); });
             serveForever();
         },
         1, ""},
        {"requests after the engine has gone", true, [](FakeEngine& e) { e.close(); },
         [] {
             // Wait for the end of stream, then write: the first write draws a reset, the
             // later ones find the connection broken; none may kill the process.
             readable(managerData.socket, 5s);
             for (int i = 0; i < 4; ++i) {
                 zefSessionQueryMembers();
                 zefSessionSendToApp(12567, 2, "hi", 2);
                 std::this_thread::sleep_for(20ms);
             }
             serveForever();
         },
         0, "Manager: engine killed, exitting...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        enterFreshNetns();  // port 5000 free of the connections of earlier rows
        std::optional<FakeEngine> engine;
        // Left empty for "no engine", so the manager's connect is refused.
        if (c.listen) engine.emplace();
        Child child([&] {
            insideTest = false;  // ending the process is what is tested here
            if (zefSessionInitialize() != 1) _exit(20);
            c.managerSide();
        });
        // The engine side runs only after it has taken the connection, which "no engine" never
        // offers.
        if (engine) {
            ASSERT_TRUE(acceptManager(*engine));
            c.engineSide(*engine);
        }
        ChildResult r = child.finish();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// Socket creation fails inside withoutDescriptors. Initialising must report it, return 0 and leave
// the socket at 0.
TEST_F(SessionExit, NoSocketAtInitialisationIsReported) {
    testing::internal::CaptureStderr();
    int result = withoutDescriptors([] { return zefSessionInitialize(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Manager: can't open manage socket\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(managerData.socket, 0);
}

// ---------------------------------------------------------------------------------------------
// The real engine refuses managers.

TEST(SessionRealEngine, ManagerIsRefused) {
    enterFreshNetns();
    // Run without the fixture, so the manager's state is reset here.
    resetManager();
    TempDir tools;
    FakeKorva korva;
    Process engine(ENGINE_PATH, {"1", "2", "3", std::to_string(korva.port())},
                   {{"ZEF_PATH", tools.path.string()}});
    // The engine's 12-byte first message to korva shows the engine is up before the manager
    // connects.
    ASSERT_EQ(korva.accept().size(), 12u);
    // The child manager inherits the same ZEF_PATH the engine was started with.
    setenv("ZEF_PATH", tools.path.c_str(), 1);
    // The real engine does not know the manager's first message. It closes the connection, and the
    // manager exits as it would for any engine close.
    ChildResult r = runInChild([] {
        insideTest = false;
        if (zefSessionInitialize() != 1) _exit(20);
        serveForever();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "Manager: engine killed, exitting...\n");
    // The engine keeps serving after refusing the manager: it answers korva's sync, logs the
    // unknown tag, and exits with 0 only after korva quits.
    ASSERT_TRUE(korva.sync());
    EXPECT_EQ(engine.err(), "Engine: Unknown new tag\n");
    korva.quit();
    EXPECT_EQ(engine.wait(), 0) << engine.err();
}

}  // namespace
