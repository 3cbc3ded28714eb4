// The engine's modules driven directly: its header writer and reader, the session table with the
// notifications it sends to attached applications, the messages it passes towards other members'
// engines, and the framework's Event framing. Attached applications are socket pairs whose far
// ends the tests read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"
#include "common/peer_io.h"
#include "engine/Event.h"
#include "engine/connection.h"
#include "engine/control_clbks.h"
#include "engine/daemon.h"
#include "engine/korva_procs.h"
#include "engine/links.h"
#include "engine/message_send.h"
#include "engine/session_manage.h"
#include "lib/host.h"
#include "lib/wire.h"
#include "tests/allocation_probe.h"
#include "tests/net.h"

namespace {

using Octets = std::array<uint8_t, 4>;

// Copies the four octets in the order given, so the value keeps network byte order: {10, 0, 0, 1}
// gives the same bytes as a host address read off the wire, and it compares directly with
// hostAddress fields and with htonl(INADDR_LOOPBACK).
uint32_t addressOf(Octets o) {
    uint32_t a;
    std::memcpy(&a, o.data(), 4);
    return a;
}

// The record the framework's events hand to the callbacks: name "user", the host's address.
MemberRecord frameworkMember(Octets address) {
    MemberRecord m;
    setName(m.userName, "user");
    // Only the name and the host address are set; the handle keeps its default until a caller or
    // the session table assigns one.
    m.hostAddress = addressOf(address);
    return m;
}

std::string nameOf(const MemberRecord& m) {
    // strnlen is bounded by the field's size, so a name that fills the whole field without a
    // terminator is still read without running past it.
    return std::string(m.userName, strnlen(m.userName, sizeof m.userName));
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout means this never waits. It is true only when POLLIN is reported, so a
    // descriptor reporting only an error or a hang-up counts as not readable.
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Reads exactly n bytes that must already be waiting: the engine writes its messages whole before
// the call under test returns, so a shortfall is a fault, not a matter of waiting. Plain reads,
// since the engine's own stream functions are under test.
bool readExactly(int fd, void* buffer, std::size_t n) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        // MSG_DONTWAIT turns a missing byte into a failed read instead of a hang. A result of 0
        // means the peer closed, and it ends the read as a failure just as an error does.
        ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

// Every byte already waiting on fd.
std::vector<uint8_t> pending(int fd) {
    std::vector<uint8_t> all;
    // A closed peer stays readable forever, so the loop relies on read returning 0 to stop;
    // otherwise it would spin on the end of the stream.
    while (readable(fd)) {
        uint8_t chunk[512];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        all.insert(all.end(), chunk, chunk + n);
    }
    return all;
}

struct Message {
    ControlHeader header;
    std::vector<uint8_t> payload;
};

// The control messages already waiting on fd.
std::vector<Message> pendingMessages(int fd) {
    std::vector<Message> out;
    while (readable(fd)) {
        // The header is read in its packed wire form of kHeaderSize bytes and then decoded with
        // unpackHeader, which is independent of the engine's own readers under test.
        std::array<uint8_t, kHeaderSize> wire;
        if (!readExactly(fd, wire.data(), wire.size())) {
            ADD_FAILURE() << "message cut inside its header";
            break;
        }
        Message m{unpackHeader(wire), {}};
        // Only a positive length is followed by payload bytes. A zero or negative length leaves
        // the payload empty and reads nothing more.
        if (m.header.length > 0) {
            m.payload.resize(std::size_t(m.header.length));
            if (!readExactly(fd, m.payload.data(), m.payload.size())) {
                ADD_FAILURE() << "message cut inside its payload";
                break;
            }
        }
        out.push_back(std::move(m));
    }
    return out;
}

// A notification in short form: "ADD 0", "DELETE 1", "LOCAL 1", "QUIT".
std::string describe(const Message& m) {
    // The payload's size must match the tag's form, a whole member record for ADD and a four-byte
    // handle for DELETE and LOCAL. Any other size turns into a "(payload of N)" text, so the
    // expected string fails visibly instead of reading past the payload.
    auto handleIn = [&](std::size_t size) -> std::string {
        if (m.payload.size() != size)
            return "(payload of " + std::to_string(m.payload.size()) + ")";
        if (size == kMemberRecordSize)
            return std::to_string(
                unpackMember(std::span<const uint8_t, kMemberRecordSize>(m.payload.data(), size))
                    .handle);
        // The four bytes are cast to a signed value, so a handle of -1 prints as "-1" and not as a
        // large unsigned number.
        return std::to_string(int32_t(get32(m.payload.data())));
    };
    switch (m.header.tag) {
        case TAG_ADD_MEMBER:
            return "ADD " + handleIn(kMemberRecordSize);
        case TAG_DELETE_MEMBER:
            return "DELETE " + handleIn(4);
        case TAG_LOCAL_MEMBER:
            return "LOCAL " + handleIn(4);
        case TAG_QUIT:
            return m.payload.empty() ? "QUIT" : "QUIT with payload";
        default:
            return "TAG " + std::to_string(m.header.tag);
    }
}

using Notices = std::vector<std::string>;

Notices noticesOn(int fd) {
    Notices out;
    for (const Message& m : pendingMessages(fd)) out.push_back(describe(m));
    return out;
}

// Handles are collected in ascending order, which is why the tests can compare the result against
// sorted vectors such as {0, 2, 3}.
std::vector<int> activeHandles() {
    std::vector<int> out;
    for (int h = 0; h < kMaxMembers; ++h)
        if (session.memberActive[h]) out.push_back(h);
    return out;
}

// Resets the engine's globals to their state after start-up and keeps track of the descriptors a
// test opens, closing them afterwards.
class Engine : public testing::Test {
  protected:
    void SetUp() override {
        // The links and the session table are replaced wholesale by value-initialised objects, so
        // no state from an earlier test or table case carries over; sessionAbandon then runs on
        // the fresh table.
        links = EngineLinks{};
        session = SessionTable{};
        sessionAbandon();
    }

    void TearDown() override {
        // The application slots are closed through the engine's own closeAppSlot, then the member
        // links, then the test's ends. closeIfOpen leaves -1 behind, so the TearDown run inside
        // fresh() and the final one never close a descriptor twice.
        for (int slot = 0; slot < kMaxMembers; ++slot) closeAppSlot(slot);
        for (int& fd : links.members) closeIfOpen(fd);
        for (int& fd : ours_) closeIfOpen(fd);
        ours_.clear();
    }

    // Starts a case of a table from the fixture's state.
    void fresh() {
        // Closing first and then resetting gives each case of a table the same start as a new
        // test. Without this, descriptors and session members from the previous case would leak
        // into the next.
        TearDown();
        SetUp();
    }

    static void closeIfOpen(int& fd) {
        // Resetting to -1 makes the call idempotent, so a slot already closed by shut(), fresh()
        // or the engine is skipped later.
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // A connected pair {engine end, test end}; both are closed after the test.
    std::array<int, 2> pair() {
        int sv[2];
        // EXPECT is used because ASSERT cannot appear in a function that returns a value. Both
        // ends are recorded in ours_, so TearDown closes them even if the test never does.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours_.push_back(sv[0]);
        ours_.push_back(sv[1]);
        return {sv[0], sv[1]};
    }

    // Closes a descriptor from pair() now.
    void shut(int fd) {
        // Only the entries recorded in ours_ are closed and set to -1, so TearDown does not close
        // the number again after the system has handed it out for a new descriptor.
        for (int& f : ours_)
            if (f == fd) closeIfOpen(f);
    }

    // A connection whose engine end goes into an engine table slot (closed with the tables);
    // returns the test's end.
    int connectionIn(int& slot) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The engine's end is stored in the table slot and not in ours_. TearDown closes it
        // through the member loop or closeAppSlot, as it would any engine-owned link.
        slot = sv[0];
        ours_.push_back(sv[1]);
        return sv[1];
    }

    // An application attaching through the engine's attach callback, as the dispatch does for a
    // pending connection whose first message is an attach; returns the test's end. The engine's
    // end goes into the slot, or is closed when no slot takes it.
    int attachApp(uint16_t port) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours_.push_back(sv[1]);
        ControlHeader h;
        h.tag = TAG_APP_ATTACH;
        uint8_t payload[2];
        // The attach payload is just the application's port as two bytes, which the engine records
        // in appPort and in appAddr.
        put16(payload, port);
        // A false result means the engine kept no slot for the descriptor, so the test closes it
        // here; otherwise it would leak, since it is in no table.
        if (!newClbAppAttach(sv[0], h, payload, 2)) close(sv[0]);
        return sv[1];
    }

    // A session as the framework builds it: the initiator first, then one participant per host,
    // with this host being member number local + 1.
    void frameworkSession(int local, std::initializer_list<Octets> hosts) {
        // The list must hold at least one address, because the first entry is dereferenced
        // unconditionally as the initiator. Passing local + 1 makes this host handle `local`, as
        // in the attach test where local 1 yields "LOCAL 1".
        auto h = hosts.begin();
        zefSessionNewFromServer(local + 1, frameworkMember(*h));
        for (++h; h != hosts.end(); ++h) zefSessionNewPartFromServer(frameworkMember(*h));
    }

    std::vector<int> ours_;
};

// ---------------------------------------------------------------------------------------------
// Header writer and reader, engine flavour

using EngineControlMessage = Engine;

TEST_F(EngineControlMessage, NegativeDescriptorWritesAndPrintsNothing) {
    // Only the tag is set; with descriptor -1 the engine is expected to return 0 and write nothing
    // to standard error.
    ControlHeader h;
    h.tag = TAG_QUIT;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendControlMessage(-1, h, "abc", 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(EngineControlMessage, StampsLowByteOfSessionId) {
    struct Case {
        const char* what;
        void (*prepare)();
        uint8_t sessionId;
    };
    // The expected id is the low byte of the engine's session id, whatever the caller put in the
    // header: setSessionID(0x1234) stamps 0x34. The caller's 99 is always overwritten.
    const Case cases[] = {
        {"after start-up", [] {}, 0},
        {"after zefSessionCreate", [] { zefSessionCreate(); }, 64},
        {"wider id", [] { setSessionID(0x1234); }, 0x34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // fresh() is needed because the previous case's zefSessionCreate or setSessionID would
        // otherwise set the id seen by the next case.
        fresh();
        c.prepare();
        auto [engineEnd, peer] = pair();
        ControlHeader h;
        h.tag = TAG_APP_DATA;
        h.sessionId = 99;
        h.sender.handle = 3;
        setName(h.sender.userName, "grace");
        h.sender.hostAddress = addressOf({10, 2, 3, 4});
        EXPECT_EQ(sendControlMessage(engineEnd, h, "pq", 2), 1);
        EXPECT_EQ(h.sessionId, c.sessionId);  // stamped into the caller's header too

        std::vector<Message> got = pendingMessages(peer);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].header.sessionId, c.sessionId);
        EXPECT_EQ(got[0].header.tag, TAG_APP_DATA);
        EXPECT_EQ(got[0].header.sender.handle, 3);
        EXPECT_EQ(nameOf(got[0].header.sender), "grace");
        EXPECT_EQ(got[0].header.sender.hostAddress, addressOf({10, 2, 3, 4}));
        EXPECT_EQ(got[0].header.length, 2);
        EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{'p', 'q'}));
    }
}

TEST_F(EngineControlMessage, LengthZeroIsBareHeader) {
    auto [engineEnd, peer] = pair();
    ControlHeader h;
    h.tag = TAG_QUIT;
    EXPECT_EQ(sendControlMessage(engineEnd, h, nullptr, 0), 1);
    // Closing the engine end ends the stream, so pending() collects exactly what was written and
    // then stops.
    shut(engineEnd);
    std::vector<uint8_t> wire = pending(peer);
    // With no payload only the header goes out. Its first byte is the tag, and the four bytes at
    // offset 52, the last four of the header, hold the announced length 0.
    ASSERT_EQ(wire.size(), kHeaderSize);
    EXPECT_EQ(wire[0], TAG_QUIT);
    EXPECT_EQ(get32(&wire[52]), 0u);
}

TEST_F(EngineControlMessage, ClosedPeerIsWriteError) {
    auto [engineEnd, peer] = pair();
    // Writing into a socket whose peer is closed fails with EPIPE. The expected report is
    // writeAll's strerror line followed by the engine's own "write error" line, and the return is
    // 0.
    shut(peer);
    ControlHeader h;
    h.tag = TAG_ADD_MEMBER;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendControlMessage(engineEnd, h, "x", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("writeAll: ") + std::strerror(EPIPE) + "\nEngine: write error\n");
}

TEST_F(EngineControlMessage, ReaderPutsPeerAddressAsSender) {
    // A real TCP loopback connection is used because the reader takes the sender's address from
    // the connection's peer, which a Unix socket pair cannot supply.
    auto [client, server] = loopbackPair();
    ours_.push_back(client);
    ours_.push_back(server);
    ControlHeader h;
    h.tag = TAG_APP_ATTACH;
    h.sessionId = 5;
    h.sender.handle = 2;
    setName(h.sender.userName, "heidi");
    h.sender.hostAddress = addressOf({10, 9, 8, 7});
    h.receiver.handle = 6;
    h.receiver.hostAddress = addressOf({10, 6, 6, 6});
    // The header announces two payload bytes that are never sent. readMsgHeader is expected to
    // read the header alone and leave the payload for a later read.
    auto wire = packHeader(h, 2);
    ASSERT_EQ(write(client, wire.data(), wire.size()), ssize_t(wire.size()));

    ControlHeader got;
    testing::internal::CaptureStderr();
    EXPECT_EQ(readMsgHeader(server, got), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(got.sender.hostAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(got.tag, TAG_APP_ATTACH);
    EXPECT_EQ(got.sessionId, 5);
    EXPECT_EQ(got.sender.handle, 2);
    EXPECT_EQ(nameOf(got.sender), "heidi");
    EXPECT_EQ(got.receiver.handle, 6);
    EXPECT_EQ(got.receiver.hostAddress, addressOf({10, 6, 6, 6}));
    EXPECT_EQ(got.length, 2);
}

TEST_F(EngineControlMessage, ReaderReportsBrokenConnectionAndReadError) {
    struct Case {
        const char* what;
        std::size_t sentBeforeClose;  // header bytes; ignored when reading a directory
        bool readError;
        int result;
        std::string report;
    };
    // A header closed after 0, 30 or 55 of its 56 bytes counts as a broken connection (result 0).
    // A read that fails outright (result -1) is told apart by the readAll report that comes before
    // the engine's own line.
    const Case cases[] = {
        {"closed before anything", 0, false, 0, "Engine: connection broken\n"},
        {"closed after 30 bytes", 30, false, 0, "Engine: connection broken\n"},
        {"closed one byte short", 55, false, 0, "Engine: connection broken\n"},
        {"read fails", 0, true, -1,
         std::string("readAll: ") + std::strerror(EISDIR) + "\nEngine: reading error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd;
        if (c.readError) {
            // read() on a directory descriptor fails with EISDIR, which gives a read error without
            // any socket trickery.
            fd = open("/", O_RDONLY | O_DIRECTORY);
            ours_.push_back(fd);
        } else {
            auto [reader, writer] = pair();
            auto wire = packHeader(ControlHeader{}, 0);
            // Only the first sentBeforeClose bytes of a properly packed header are sent, so the
            // reader meets the end of the stream partway through.
            ASSERT_EQ(write(writer, wire.data(), c.sentBeforeClose), ssize_t(c.sentBeforeClose));
            shut(writer);
            fd = reader;
        }
        ControlHeader h;
        // The header is preset with values a failed read must not touch; the checks below confirm
        // that it is changed only by a complete read.
        h.tag = 201;
        h.length = 77;
        testing::internal::CaptureStderr();
        EXPECT_EQ(readMsgHeader(fd, h), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
        EXPECT_EQ(h.tag, 201);
        EXPECT_EQ(h.length, 77);
    }
}

// ---------------------------------------------------------------------------------------------
// Session table and the notifications of attached applications

using SessionNotices = Engine;

TEST_F(SessionNotices, AttachReceivesMemberListThenLocalHandle) {
    frameworkSession(1, {{10, 0, 0, 1}, {10, 0, 0, 2}});
    int app = attachApp(4000);
    EXPECT_EQ(noticesOn(app), (Notices{"ADD 0", "ADD 1", "LOCAL 1"}));
    EXPECT_GE(links.apps[0].fd, 0);
    EXPECT_EQ(session.noApps, 1);
    EXPECT_EQ(session.appActive[0], 1);
    EXPECT_EQ(session.appPort[0], 4000);
    // The application's address is built from its attach port and this host's own address, with
    // the port in network order.
    EXPECT_EQ(session.appAddr[0].sin_family, AF_INET);
    EXPECT_EQ(session.appAddr[0].sin_port, htons(4000));
    EXPECT_EQ(session.appAddr[0].sin_addr.s_addr, ownHostAddress());
}

TEST_F(SessionNotices, AttachedAppLearnsRecordsAndEngineIdentity) {
    // No zefSessionCreate runs here, so the session id stamped into the notifications stays 0.
    frameworkSession(0, {{10, 0, 0, 1}, {10, 0, 0, 2}});
    int app = attachApp(4002);
    std::vector<Message> got = pendingMessages(app);
    ASSERT_EQ(got.size(), 3u);
    for (const Message& m : got) {
        EXPECT_EQ(m.header.sessionId, 0);
        // The engine's identity, not the member's, goes into the sender of each notification: the
        // login name cut to 19 characters and this host's address.
        EXPECT_EQ(nameOf(m.header.sender), loginName().substr(0, 19));
        EXPECT_EQ(m.header.sender.hostAddress, ownHostAddress());
    }
    ASSERT_EQ(got[1].payload.size(), kMemberRecordSize);
    MemberRecord second =
        unpackMember(std::span<const uint8_t, kMemberRecordSize>(got[1].payload.data(), 28));
    EXPECT_EQ(second.handle, 1);
    EXPECT_EQ(nameOf(second), "user");
    EXPECT_EQ(second.hostAddress, addressOf({10, 0, 0, 2}));
}

TEST_F(SessionNotices, AttachBeforeAnySessionReceivesNothing) {
    int app = attachApp(4000);
    // With no session, an attach adds the application to the table (noApps is 1) but has no
    // members to announce and sends nothing.
    EXPECT_EQ(noticesOn(app), Notices{});
    EXPECT_EQ(session.noApps, 1);
}

TEST_F(SessionNotices, NewSessionDropsOthersQuitsThenCreates) {
    frameworkSession(0, {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}});
    int app = attachApp(4000);
    ASSERT_EQ(noticesOn(app), (Notices{"ADD 0", "ADD 1", "ADD 2", "LOCAL 0"}));

    zefSessionNewFromServer(2, frameworkMember({10, 0, 0, 9}));
    EXPECT_EQ(noticesOn(app), (Notices{"DELETE 1", "DELETE 2", "QUIT", "LOCAL 1", "ADD 0"}));
    EXPECT_TRUE(sessionCreated());
    EXPECT_EQ(getLocalHandle(), 1);
    EXPECT_EQ(sessionGetNoMembers(), 1);
    EXPECT_EQ(activeHandles(), std::vector<int>{0});
    EXPECT_EQ(session.members[0].hostAddress, addressOf({10, 0, 0, 9}));
}

TEST_F(SessionNotices, ParticipantLeftRemovesEveryMemberOfItsHost) {
    frameworkSession(0, {{10, 0, 0, 1}, {10, 0, 0, 2}});
    MemberRecord second;
    second.handle = 2;
    setName(second.userName, "ivan");
    second.hostAddress = addressOf({10, 0, 0, 1});
    // A second member on the initiator's host is added directly with handle 2, which the
    // framework's own events never produce, to show that a leave is matched by host and not by
    // handle.
    ASSERT_EQ(sessionAddMember(second), 1);
    int app = attachApp(4000);
    // This reads and discards the notices of the attach, so only the leave's notices are compared
    // below.
    noticesOn(app);

    zefSessionDeletePartFromServer(frameworkMember({10, 0, 0, 1}));
    EXPECT_EQ(noticesOn(app), (Notices{"DELETE 0", "DELETE 2"}));
    EXPECT_EQ(activeHandles(), std::vector<int>{1});
    EXPECT_EQ(sessionGetNoMembers(), 1);
    EXPECT_EQ(getLocalHandle(), 0);
}

TEST_F(SessionNotices, JoinAfterLeaveTakesLowestFreeHandle) {
    frameworkSession(0, {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}});
    int app = attachApp(4000);
    noticesOn(app);

    zefSessionDeletePartFromServer(frameworkMember({10, 0, 0, 2}));
    zefSessionNewPartFromServer(frameworkMember({10, 0, 0, 4}));
    zefSessionNewPartFromServer(frameworkMember({10, 0, 0, 5}));
    // The freed handle 1 is reused by the first join, and the second join takes 3, the lowest free
    // handle once 0, 1 and 2 are in use.
    EXPECT_EQ(noticesOn(app), (Notices{"DELETE 1", "ADD 1", "ADD 3"}));
    EXPECT_EQ(activeHandles(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(sessionGetNoMembers(), 4);
    // The member that stayed keeps its slot and record.
    const Octets expected[] = {{10, 0, 0, 1}, {10, 0, 0, 4}, {10, 0, 0, 3}, {10, 0, 0, 5}};
    for (int h = 0; h < 4; ++h) {
        EXPECT_EQ(session.members[h].handle, h);
        EXPECT_EQ(session.members[h].hostAddress, addressOf(expected[h])) << "handle " << h;
    }
}

TEST_F(SessionNotices, RefusedParticipantChangesAndSendsNothing) {
    struct Case {
        const char* what;
        void (*prepare)();
        Octets joining;
    };
    // Four ways a join is expected to be refused: no session yet, a session initialised but not
    // created, a host already in the session, and a table already holding kMaxMembers members.
    const Case cases[] = {
        {"before any session", [] {}, {10, 0, 0, 2}},
        {"initialized, not created", [] { zefSessionInit(); }, {10, 0, 0, 2}},
        {"same host as a member",
         [] {
             zefSessionNewFromServer(1, frameworkMember({10, 0, 0, 1}));
             zefSessionNewPartFromServer(frameworkMember({10, 0, 0, 2}));
         },
         {10, 0, 0, 2}},
        {"table full",
         [] {
             zefSessionNewFromServer(1, frameworkMember({10, 0, 0, 1}));
             for (uint8_t i = 2; i <= kMaxMembers; ++i)
                 zefSessionNewPartFromServer(frameworkMember({10, 0, 0, i}));
         },
         {10, 0, 0, 21}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        c.prepare();
        // The application link is placed straight into slot 0 without an attach, so the test's end
        // holds no attach notices; anything read there comes from the refused join.
        int app = connectionIn(links.apps[0].fd);
        std::vector<int> before = activeHandles();
        int count = sessionGetNoMembers();

        zefSessionNewPartFromServer(frameworkMember(c.joining));
        EXPECT_EQ(noticesOn(app), Notices{});
        EXPECT_EQ(activeHandles(), before);
        EXPECT_EQ(sessionGetNoMembers(), count);
    }
}

TEST_F(SessionNotices, TwentyMembersFillTheTable) {
    frameworkSession(0, {{10, 0, 0, 1}});
    // The session has kMaxMembers members, and host 10.0.0.(h + 1) holds handle h.
    for (uint8_t i = 2; i <= kMaxMembers; ++i)
        zefSessionNewPartFromServer(frameworkMember({10, 0, 0, i}));
    EXPECT_EQ(sessionGetNoMembers(), kMaxMembers);
    // With no handle free, lowestFreeHandle returns kMaxMembers, one past the last valid handle.
    EXPECT_EQ(lowestFreeHandle(), kMaxMembers);
    std::array<MemberRecord, kMaxMembers> all;
    // sessionGetMembers fills the array in handle order and returns how many records it wrote.
    ASSERT_EQ(sessionGetMembers(all), kMaxMembers);
    for (int h = 0; h < kMaxMembers; ++h) {
        EXPECT_EQ(all[h].handle, h);
        EXPECT_EQ(all[h].hostAddress, addressOf({10, 0, 0, uint8_t(h + 1)}));
    }
}

TEST_F(SessionNotices, SessionIdInNotificationsAfterCreate) {
    int app = connectionIn(links.apps[0].fd);
    zefSessionInit();
    // On creation, LOCAL comes before ADD, the reverse of the order an attach sees. The test
    // expects session id 64 in both notices.
    ASSERT_EQ(zefSessionCreate(), 1);
    std::vector<Message> got = pendingMessages(app);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(describe(got[0]), "LOCAL 0");
    EXPECT_EQ(describe(got[1]), "ADD 0");
    for (const Message& m : got) EXPECT_EQ(m.header.sessionId, 64);
    // The member record made by zefSessionCreate itself carries the name "unknown" and this host's
    // address, unlike the records the framework's events supply.
    EXPECT_EQ(nameOf(session.members[0]), "unknown");
    EXPECT_EQ(session.members[0].hostAddress, ownHostAddress());
}

// ---------------------------------------------------------------------------------------------
// Data passed towards other members' engines

using MemberMessages = Engine;

TEST_F(MemberMessages, ResultsWithoutConnections) {
    struct Case {
        const char* what;
        int local;
        std::vector<int> members;
        int destination;
        int result;
    };
    // Destination 0 means the first other member and -1 means every other member. Without any
    // member connection, these give 0 when a send is needed. Sending to the local member, to an
    // absent handle, or to "others" when only the local member exists has nothing to do and gives
    // 1.
    const Case cases[] = {
        {"first other member, not connected", 1, {0, 1}, 0, 0},
        {"the local member itself", 1, {0, 1}, 1, 1},
        {"every other member, not connected", 1, {0, 1}, -1, 0},
        {"absent member", 1, {0, 1}, 7, 1},
        {"only member is local, first other", 0, {0}, 0, 1},
        {"only member is local, every other", 0, {0}, -1, 1},
        {"only member is local, absent", 0, {0}, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        zefSessionInit();
        // The local handle is set before the members exist. sessionCreate takes the first record
        // and sessionAddMember the rest, each with its handle set explicitly.
        sessionSetLocalMember(c.local);
        for (int h : c.members) {
            MemberRecord m = frameworkMember({10, 0, 0, uint8_t(h + 1)});
            m.handle = uint8_t(h);
            if (h == c.members.front())
                ASSERT_EQ(sessionCreate(m), 1);
            else
                ASSERT_EQ(sessionAddMember(m), 1);
        }
        int app = connectionIn(links.apps[0].fd);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sendMemberMessage(c.destination, TAG_APP_DATA, "data", 4), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // None of these results may report anything or notify the attached application; the
        // failure is returned only.
        EXPECT_EQ(noticesOn(app), Notices{});
    }
}

// Members 0, 2 and 3 (member 1 has left), each other than the local one with a connection; the
// data comes from a local application's priority-data request.
class MemberDelivery : public Engine {
  protected:
    // Handle 1 is missing on purpose, so "first other member" and the walk over all members have
    // to skip a gap.
    static constexpr int kMembers[] = {0, 2, 3};

    void build(int local) {
        frameworkSession(local, {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}, {10, 0, 0, 4}});
        zefSessionDeletePartFromServer(frameworkMember({10, 0, 0, 2}));
        ASSERT_EQ(activeHandles(), (std::vector<int>{0, 2, 3}));
        ASSERT_EQ(getLocalHandle(), local);
        // Only the non-local members get a link. peerOf[h] is the test's end of member h's
        // connection, and the local member's entry stays 0 and is never read.
        for (int h : kMembers)
            if (h != local) peerOf[h] = connectionIn(links.members[h]);
    }

    // An application data record for destination with four data bytes.
    static std::vector<uint8_t> record(int32_t destination) {
        // The record is laid out through the appdata offsets: destination, the application's port,
        // the data type and four data bytes.
        std::vector<uint8_t> r(appdata::kOverhead + 4, 0);
        put32(&r[appdata::kDestination], uint32_t(destination));
        put32(&r[appdata::kAppPort], 5004);
        put16(&r[appdata::kDataType], 3);
        std::memcpy(&r[appdata::kData], "DATA", 4);
        r.back() = 0xEE;
        return r;
    }

    std::array<int, kMaxMembers> peerOf{};
};

TEST_F(MemberDelivery, ForwardsRecordUnchangedToChosenMembers) {
    struct Case {
        const char* what;
        int local;
        int destination;
        std::vector<int> receivers;
    };
    // Destination 0 skips the local member: local 0 goes to 2, the next present handle, and local
    // 2 goes to 0. -1 reaches every present member except the local one. A destination equal to
    // the local handle reaches no one.
    const Case cases[] = {
        {"first other member skips local 0", 0, 0, {2}},
        {"every other member", 0, -1, {2, 3}},
        {"one member", 0, 3, {3}},
        {"first other member is 0", 2, 0, {0}},
        {"every other member but local 2", 2, -1, {0, 3}},
        {"the local member itself", 2, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        build(c.local);
        std::vector<uint8_t> data = record(c.destination);
        ControlHeader request;
        request.tag = TAG_APP_PRIORITY_DATA;
        // The request arrives as slot 0's priority-data callback with the whole record as payload,
        // and the engine forwards it to the other engines as TAG_APP_DATA.
        appClbAppData(0, request, data.data(), int(data.size()));
        for (int h : kMembers) {
            if (h == c.local) continue;
            std::vector<Message> got = pendingMessages(peerOf[h]);
            bool chosen = std::find(c.receivers.begin(), c.receivers.end(), h) != c.receivers.end();
            ASSERT_EQ(got.size(), chosen ? 1u : 0u) << "member " << h;
            if (!chosen) continue;
            const ControlHeader& hd = got[0].header;
            EXPECT_EQ(hd.tag, TAG_APP_DATA);
            // The sender is the local member under this engine's identity. The receiver is member
            // h's own record, named "user" with its host's address.
            EXPECT_EQ(hd.sender.handle, c.local);
            EXPECT_EQ(nameOf(hd.sender), loginName().substr(0, 19));
            EXPECT_EQ(hd.sender.hostAddress, ownHostAddress());
            EXPECT_EQ(hd.receiver.handle, h);
            EXPECT_EQ(nameOf(hd.receiver), "user");
            EXPECT_EQ(hd.receiver.hostAddress, addressOf({10, 0, 0, uint8_t(h + 1)}));
            EXPECT_EQ(hd.length, int32_t(data.size()));
            // The record is forwarded byte for byte, destination field included, as the payload of
            // the forwarded message.
            EXPECT_EQ(got[0].payload, data);
        }
    }
}

TEST_F(MemberDelivery, FailedSendEndsTheWalk) {
    for (int destination : {0, -1}) {
        SCOPED_TRACE(testing::Message() << "destination " << destination);
        fresh();
        build(0);
        // Closing member 2's far end makes the first send fail for both destinations, since 2 is
        // the first other member and also the first in the walk over all of them.
        shut(peerOf[2]);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sendMemberMessage(destination, TAG_APP_DATA, "zz", 2), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Engine: write error\n"),
                  std::string::npos);
        // Once member 2 fails, the walk stops with 0, so member 3 gets no bytes even when
        // destination -1 would have included it.
        EXPECT_EQ(pending(peerOf[3]).size(), 0u) << "member 3 must not be reached";
    }
}

TEST_F(Engine, FreeMemberSocketSkipsLocalHandle) {
    struct Case {
        const char* what;
        int local;
        int taken;  // slots 0..taken-1 hold a connection
        int slot;
    };
    const Case cases[] = {
        {"no local member", -1, 0, 0},
        {"local member 0", 0, 0, 1},
        {"local member after the taken slots", 3, 3, 4},
        {"local member among the taken slots", 1, 3, 3},
        {"all others taken", 19, 19, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        links.members.fill(-1);
        for (int s = 0; s < c.taken; ++s) links.members[s] = 1000 + s;  // never used as descriptors
        session.localHandle = c.local;
        EXPECT_EQ(getFreeMbrSocket(), c.slot);
    }
    // The fake values are cleared so that TearDown does not close descriptors 1000 and up, which
    // the test never opened.
    links.members.fill(-1);
}

// Port 5000 of the loopback address, in a private network namespace: refused when free,
// connected when a listener is there, which is then told who connects.
TEST_F(Engine, ConnectToMemberEngine) {
    // A private network namespace keeps kControlPort on the loopback address free of other
    // listeners, so "refused" and "accepted" depend only on the probe socket.
    enterFreshNetns();
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(kControlPort);
    // A bound socket that is not listening refuses connections, so the first connect2member is
    // expected to return -1 and report nothing.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ours_.push_back(probe);

    testing::internal::CaptureStderr();
    EXPECT_EQ(connect2member(htonl(INADDR_LOOPBACK)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(listen(probe, 1), 0);
    int fd = connect2member(htonl(INADDR_LOOPBACK));
    ASSERT_GE(fd, 0);
    ours_.push_back(fd);
    int accepted = accept(probe, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ours_.push_back(accepted);
    ControlHeader h;
    // The first thing the engine sends on a new member connection is a header tagged
    // TAG_ENGINE_CONNECT.
    ASSERT_EQ(readMsgHeader(accepted, h), 1);
    EXPECT_EQ(h.tag, TAG_ENGINE_CONNECT);
    // One byte written on the returned descriptor arrives at the accepted socket, which shows that
    // the result is the live connection itself.
    ASSERT_EQ(write(fd, "k", 1), 1);
    char c = 0;
    EXPECT_EQ(read(accepted, &c, 1), 1);
    EXPECT_EQ(c, 'k');
}

// ---------------------------------------------------------------------------------------------
// Framework Events

using Events = Engine;
using Bytes = std::vector<uint8_t>;

TEST_F(Events, SendFramesTypeLengthData) {
    struct Case {
        const char* what;
        int32_t type;
        Bytes data;
        Bytes wire;
    };
    // The framing is a four-byte big-endian type, a four-byte big-endian length and then the data.
    // Type -2 is written as FF FF FF FE, and an empty Event is eight bytes.
    const Case cases[] = {
        {"echo with two bytes",
         framework::kEchoEvent,
         {'a', 'b'},
         {0, 0, 0, 0x33, 0, 0, 0, 2, 'a', 'b'}},
        {"no data", 0x01020304, {}, {1, 2, 3, 4, 0, 0, 0, 0}},
        {"negative type", -2, {9}, {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 1, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [engineEnd, peer] = pair();
        // createEvent takes the length and a data pointer; for the empty case data() may be null
        // with a length of 0.
        EventPtr e = createEvent(c.type, int32_t(c.data.size()), c.data.data());
        sendEvent(engineEnd, *e);
        EXPECT_EQ(pending(peer), c.wire);
    }
}

TEST_F(Events, ReceiveReadsEventsAndEchoesOnlyType51) {
    struct Case {
        const char* what;
        Bytes wire;
        int32_t type;
        Bytes data;
        bool echoed;
    };
    // Only type 51 (0x33), the echo type, is written back unchanged on the same descriptor, with
    // or without data. Type 50 is read the same way but not echoed.
    const Case cases[] = {
        {"echo", {0, 0, 0, 0x33, 0, 0, 0, 2, 'a', 'b'}, framework::kEchoEvent, {'a', 'b'}, true},
        {"echo without data", {0, 0, 0, 0x33, 0, 0, 0, 0}, framework::kEchoEvent, {}, true},
        {"other type", {0, 0, 0, 0x32, 0, 0, 0, 3, 'x', 'y', 'z'}, 50, {'x', 'y', 'z'}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [engineEnd, peer] = pair();
        ASSERT_EQ(write(peer, c.wire.data(), c.wire.size()), ssize_t(c.wire.size()));
        shutdown(peer, SHUT_WR);  // a reader wanting more meets the end instead of waiting
        EventPtr e = receiveEvent(engineEnd);
        ASSERT_TRUE(e);
        EXPECT_EQ(getType(*e), c.type);
        EXPECT_EQ(getLen(*e), int32_t(c.data.size()));
        EXPECT_EQ(getData(*e), c.data);
        EXPECT_EQ(pending(peer), c.echoed ? c.wire : Bytes{});
        char rest;
        // A result of 0 means the end of the stream follows directly, so receiveEvent took exactly
        // the eight-byte head and the data and nothing else.
        EXPECT_EQ(recv(engineEnd, &rest, 1, MSG_DONTWAIT), 0) << "the Event was not read whole";
    }
}

TEST_F(Events, ReceiveAcceptsLargestPayload) {
    auto [engineEnd, peer] = pair();
    Bytes wire(8 + std::size_t(kMaxPayload));
    put32(&wire[0], 9);
    put32(&wire[4], uint32_t(kMaxPayload));
    for (std::size_t i = 8; i < wire.size(); ++i) wire[i] = uint8_t(i);
    // The writer runs on its own thread because kMaxPayload + 8 bytes can be more than the socket
    // buffer holds, so the write would block until receiveEvent drains it.
    std::thread writer([&, fd = peer] {
        (void)!write(fd, wire.data(), wire.size());
        shutdown(fd, SHUT_WR);
    });
    EventPtr e = receiveEvent(engineEnd);
    writer.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(getLen(*e), kMaxPayload);
    EXPECT_TRUE(getData(*e) == Bytes(wire.begin() + 8, wire.end()));
}

TEST_F(Events, ReceiveYieldsNothingForUnreadableEvents) {
    struct Case {
        const char* what;
        Bytes wire;
    };
    // Each case ends the stream at a different point or announces a length out of range. 00 01 00
    // 01 is kMaxPayload + 1, and 7F FF FF FF is the largest int32.
    const Case cases[] = {
        {"end of stream", {}},
        {"end inside the type", {0, 0}},
        {"end inside the length", {0, 0, 0, 1, 0, 0}},
        {"end inside the data", {0, 0, 0, 1, 0, 0, 0, 5, 'a', 'b'}},
        {"negative length", {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"most negative length", {0, 0, 0, 1, 0x80, 0, 0, 0}},
        {"one beyond the largest payload", {0, 0, 0, 1, 0, 1, 0, 1}},
        {"largest positive length", {0, 0, 0, 0x33, 0x7F, 0xFF, 0xFF, 0xFF}},
    };
    static_assert(kMaxPayload == 0x10000, "the cases above spell out the bound");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [engineEnd, peer] = pair();
        ASSERT_EQ(write(peer, c.wire.data(), c.wire.size()), ssize_t(c.wire.size()));
        shut(peer);
        // The allocation probe records the largest single allocation while receiveEvent runs.
        // Staying under 1024 bytes shows no buffer was sized from a bad length.
        largestAllocation = 0;
        testing::internal::CaptureStderr();
        trackAllocations = true;
        EventPtr e = receiveEvent(engineEnd);
        trackAllocations = false;
        // Whatever receiveEvent reports is captured and discarded; only the null result and the
        // allocation bound are checked.
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(e);
        EXPECT_LT(largestAllocation.load(), 1024u) << "a buffer was obtained for the length";
    }
}

// While one lives, an exit of the process (the engine's way of ending on a channel it cannot read)
// counts as a failure instead of ending the test run with status 0.
class ExitIsFailure {
  public:
    ExitIsFailure() {
        // The function-local static runs its lambda once per process, so the atexit handler is
        // registered only once however many guards are made.
        static const bool registered = [] {
            std::atexit([] {
                // The handler acts only while a guard is alive; exits at any other time, such as
                // the normal end of the run, pass through untouched.
                if (!armed) return;
                std::fputs("the engine ended the process while handling an Event\n", stderr);
                // _Exit ends at once with status 1 without running other exit handlers, so the run
                // is reported as failed instead of ending with success.
                std::_Exit(1);
            });
            return true;
        }();
        (void)registered;
        // Each new guard arms the shared flag and its destructor disarms it. Copying is deleted so
        // that no second object can disarm it unexpectedly.
        armed = true;
    }
    ~ExitIsFailure() { armed = false; }
    ExitIsFailure(const ExitIsFailure&) = delete;
    ExitIsFailure& operator=(const ExitIsFailure&) = delete;

  private:
    static inline bool armed = false;
};

// Serves the framework's bytes as the loop does: assembled into Events, each served in turn until
// a quit. Returns how many were served.
std::size_t serveWire(const Bytes& wire) {
    // The bytes go through an Inbox with event framing, the same assembly path the loop uses, and
    // each whole Event is handed to serveKorvaEvent.
    Inbox in(Framing::event);
    std::span<const uint8_t> rest(wire);
    std::size_t served = 0;
    while (!rest.empty()) {
        // inboxFeed returns how many bytes it took, so rest moves past them. The remainder is fed
        // again after a whole Event has been taken.
        rest = rest.subspan(inboxFeed(in, rest));
        // If the bytes run out partway through or the inbox is broken, serving stops; a partial
        // Event is never served.
        if (in.state != Assembly::whole) break;
        ++served;
        // Serving stops at the first action other than carryOn, such as a quit. That Event has
        // already been counted.
        if (serveKorvaEvent(*takeInboxEvent(in)) != KorvaAction::carryOn) break;
    }
    return served;
}

// Each Event from the framework is looked at by its first data byte, whatever its type.
TEST_F(Events, SessionEventsChangeTheTable) {
    struct Case {
        const char* what;
        std::vector<Bytes> data;  // one Event of type 1 each
        int local;
        std::vector<int> members;
        std::vector<Octets> hosts;  // of the members, in handle order
    };
    // Data is selector, member number and four address bytes for a new session, and selector plus
    // address for a join (0x3D) or a leave (0x3F). Member number 3 makes handle 2 local, and
    // number 0 leaves no local member (-1).
    const Case cases[] = {
        {"new session, member 3", {{0x3C, 3, 10, 1, 2, 3}}, 2, {0}, {{10, 1, 2, 3}}},
        {"new session, member 0", {{0x3C, 0, 10, 1, 2, 3}}, -1, {0}, {{10, 1, 2, 3}}},
        {"participant joins",
         {{0x3C, 1, 10, 1, 2, 3}, {0x3D, 10, 4, 5, 6}},
         0,
         {0, 1},
         {{10, 1, 2, 3}, {10, 4, 5, 6}}},
        {"participant leaves",
         {{0x3C, 1, 10, 1, 2, 3}, {0x3D, 10, 4, 5, 6}, {0x3F, 10, 1, 2, 3}},
         0,
         {1},
         {{10, 4, 5, 6}}},
        {"same host twice",
         {{0x3C, 1, 10, 1, 2, 3}, {0x3D, 10, 4, 5, 6}, {0x3D, 10, 4, 5, 6}},
         0,
         {0, 1},
         {{10, 1, 2, 3}, {10, 4, 5, 6}}},
        {"other selector, empty and short events ignored",
         {{0x3C, 1, 10, 1, 2, 3}, {'A', 10, 4, 5, 6}, {}, {0x3D, 10, 4, 5}},
         0,
         {0},
         {{10, 1, 2, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        Bytes wire;
        for (const Bytes& d : c.data) {
            // Each Event gets an eight-byte head with type 1 and its data's length, so only the
            // first data byte can tell the cases apart.
            Bytes event(8);
            put32(&event[0], 1);
            put32(&event[4], uint32_t(d.size()));
            event.insert(event.end(), d.begin(), d.end());
            wire.insert(wire.end(), event.begin(), event.end());
        }
        // The guard is made before serving so that an exit taken inside the engine fails the test
        // and does not end the run.
        ExitIsFailure guard;
        testing::internal::CaptureStderr();
        // Ignored events, empty and short ones included, are still served: the count equals the
        // number of Events even when the table does not change.
        EXPECT_EQ(serveWire(wire), c.data.size());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(getLocalHandle(), c.local);
        ASSERT_EQ(activeHandles(), c.members);
        ASSERT_EQ(c.hosts.size(), c.members.size());
        for (std::size_t i = 0; i < c.members.size(); ++i) {
            const MemberRecord& m = session.members[c.members[i]];
            EXPECT_EQ(m.hostAddress, addressOf(c.hosts[i])) << "handle " << c.members[i];
            EXPECT_EQ(nameOf(m), "user");
        }
    }
}

TEST_F(Events, EchoedSessionEventIsAlsoActedOn) {
    auto [engineEnd, peer] = pair();
    // The test's pair stands in as the engine's framework link, so the echo has somewhere to go
    // and can be read back.
    links.korva.fd = engineEnd;
    const Bytes wire = {0, 0, 0, 0x33, 0, 0, 0, 6, 0x3C, 2, 192, 168, 7, 1};
    ExitIsFailure guard;
    EXPECT_EQ(serveWire(wire), 1u);
    // The link is reset before TearDown, which does not close it, so no later code writes to the
    // descriptor through the global after ours_ closes it.
    links.korva.fd = -1;
    // The whole Event comes back unchanged, and its data is also acted on: member number 2 makes
    // handle 1 local, with member 0 at 192.168.7.1.
    EXPECT_EQ(pending(peer), wire);
    EXPECT_TRUE(sessionCreated());
    EXPECT_EQ(getLocalHandle(), 1);
    EXPECT_EQ(session.members[0].hostAddress, addressOf({192, 168, 7, 1}));
}

TEST_F(Events, RefusedAndQuitEventsNeverEndTheProcess) {
    struct Case {
        const char* what;
        Bytes data;
        KorvaAction action;
        int local;        // afterwards
        Notices notices;  // to the attached application
        std::string report;
    };
    // Each case runs on a two-member session with an attached application. Member number 20 is
    // still valid (handle 19) and replaces the session. Numbers 21, 64 and 255 are beyond the
    // table and, like a new-session Event one byte short, are only reported.
    const Case cases[] = {
        {"quit", {0x3E}, KorvaAction::quit, 0, {}, ""},
        {"member number 20 is the last slot",
         {0x3C, 20, 10, 0, 0, 9},
         KorvaAction::carryOn,
         19,
         {"DELETE 1", "QUIT", "LOCAL 19", "ADD 0"},
         ""},
        {"member number 21",
         {0x3C, 21, 10, 0, 0, 9},
         KorvaAction::carryOn,
         0,
         {},
         "Engine: Korva member number 21 beyond the member table, ignored\n"},
        {"member number 64",
         {0x3C, 64, 10, 0, 0, 9},
         KorvaAction::carryOn,
         0,
         {},
         "Engine: Korva member number 64 beyond the member table, ignored\n"},
        {"member number 255",
         {0x3C, 255, 10, 0, 0, 9},
         KorvaAction::carryOn,
         0,
         {},
         "Engine: Korva member number 255 beyond the member table, ignored\n"},
        {"new session cut short",
         {0x3C, 2, 10, 0, 0},
         KorvaAction::carryOn,
         0,
         {},
         "Engine: Korva event 0x3C too short, ignored\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        frameworkSession(0, {{10, 0, 0, 1}, {10, 0, 0, 2}});
        int app = attachApp(4000);
        noticesOn(app);
        EventPtr event = createEvent(1, int32_t(c.data.size()), c.data.data());
        ExitIsFailure guard;
        testing::internal::CaptureStderr();
        // handleKorvaEvent is called directly. A quit is expected to come back as
        // KorvaAction::quit for the caller to act on, not to end the process here.
        EXPECT_EQ(handleKorvaEvent(*event), c.action);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
        EXPECT_EQ(noticesOn(app), c.notices);
        EXPECT_EQ(getLocalHandle(), c.local);
        // An Event that sends no notices must leave the two members untouched.
        if (c.notices.empty()) {
            EXPECT_EQ(activeHandles(), (std::vector<int>{0, 1}));
        }
    }
}

TEST(SessionEventData, ReadsSelectorNumberAndAddress) {
    using framework::SessionEvent;
    struct Case {
        const char* what;
        Bytes data;
        SessionEvent::Kind kind;
        int number;
        Octets address;
    };
    // A new session needs six bytes and a join or leave five; trailing bytes are ignored. Numbers
    // 0 to 20 are accepted and 21 gives noSlot, which still carries the number and the address.
    // tooShort and none leave the number and the address at 0.
    const Case cases[] = {
        {"no data", {}, SessionEvent::none, 0, {}},
        {"other selector", {'A', 1, 2, 3, 4, 5}, SessionEvent::none, 0, {}},
        {"new session", {0x3C, 3, 192, 168, 1, 7}, SessionEvent::newSession, 3, {192, 168, 1, 7}},
        {"new session, no local member",
         {0x3C, 0, 1, 2, 3, 4},
         SessionEvent::newSession,
         0,
         {1, 2, 3, 4}},
        {"new session, member 20",
         {0x3C, 20, 1, 2, 3, 4},
         SessionEvent::newSession,
         20,
         {1, 2, 3, 4}},
        {"new session, member 21", {0x3C, 21, 1, 2, 3, 4}, SessionEvent::noSlot, 21, {1, 2, 3, 4}},
        {"new session, five bytes", {0x3C, 3, 1, 2, 3}, SessionEvent::tooShort, 0, {}},
        {"join, trailing bytes ignored",
         {0x3D, 10, 4, 5, 6, 99},
         SessionEvent::newPart,
         0,
         {10, 4, 5, 6}},
        {"join, four bytes", {0x3D, 10, 4, 5}, SessionEvent::tooShort, 0, {}},
        {"leave", {0x3F, 10, 4, 5, 7}, SessionEvent::deletePart, 0, {10, 4, 5, 7}},
        {"quit", {0x3E}, SessionEvent::quit, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionEvent e = framework::readSessionEvent(c.data);
        EXPECT_EQ(e.kind, c.kind);
        if (!c.data.empty()) {
            // The selector is the first data byte whenever there is one, even for kinds that are
            // ignored.
            EXPECT_EQ(e.selector, c.data[0]);
        }
        EXPECT_EQ(e.number, c.number);
        EXPECT_EQ(e.hostAddress, addressOf(c.address));
    }
}

// The framework's Events as the framework writes them and the engine reads them.
TEST(FrameworkEvent, ReadEventTakesOnlyWholeEventsOfALengthInRange) {
    using framework::FrameStatus;
    struct Case {
        const char* what;
        Bytes bytes;
        FrameStatus status;
        std::size_t size;  // when whole
        int32_t announced;
        int32_t type;  // when whole
        Bytes data;    // when whole
    };
    // Status stays Partial until the eight-byte head and all the data have arrived. announced is
    // filled once the length field is complete: a seven-byte head still shows 0, while "data cut
    // short" shows 3. A negative length, or one above kMaxEventData, is Broken.
    const Case cases[] = {
        {"nothing", {}, FrameStatus::Partial, 0, 0, 0, {}},
        {"head cut short", {0, 0, 0, 1, 0, 0, 0}, FrameStatus::Partial, 0, 0, 0, {}},
        {"data cut short", {0, 0, 0, 1, 0, 0, 0, 3, 'a'}, FrameStatus::Partial, 0, 3, 0, {}},
        {"no data", {0, 0, 0, 1, 0, 0, 0, 0}, FrameStatus::Whole, 8, 0, 1, {}},
        {"an Event with more behind it",
         {0, 0, 0, 0x33, 0, 0, 0, 2, 'a', 'b', 0, 0},
         FrameStatus::Whole,
         10,
         2,
         51,
         {'a', 'b'}},
        {"negative length",
         {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF},
         FrameStatus::Broken,
         0,
         -1,
         0,
         {}},
        {"one beyond the largest data",
         {0, 0, 0, 1, 0, 1, 0, 1},
         FrameStatus::Broken,
         0,
         0x10001,
         0,
         {}},
    };
    static_assert(framework::kMaxEventData == 0x10000, "the cases above spell out the bound");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        framework::EventRead r = framework::readEvent(c.bytes);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.announced, c.announced);
        if (c.status != FrameStatus::Whole) continue;
        // size counts the head plus the data, 10 here, and leaves the two trailing bytes for the
        // next read.
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.event.type, c.type);
        EXPECT_EQ(r.event.data, c.data);
        // encodeEvent of the decoded type and data must give back exactly the bytes that were
        // read, so reading and writing agree on the framing.
        EXPECT_EQ(framework::encodeEvent(c.type, c.data),
                  Bytes(c.bytes.begin(), c.bytes.begin() + std::ptrdiff_t(c.size)))
            << "written back as it came";
    }
}

TEST(FrameworkEvent, SessionEventsAreReadAsTheyWereWritten) {
    using framework::SessionEvent;
    struct Case {
        const char* what;
        Bytes data;
        Bytes wire;
        SessionEvent::Kind kind;
        bool recording;
    };
    const uint32_t address = addressOf({192, 168, 1, 7});
    // The builders are checked against literal bytes and then read back. The address appears as
    // its four octets in order, as addressOf holds them.
    const Case cases[] = {
        {"new session",
         framework::newSessionEvent(3, address),
         {0x3C, 3, 192, 168, 1, 7},
         SessionEvent::newSession,
         false},
        {"join",
         framework::sessionEvent(framework::kNewPart, address),
         {0x3D, 192, 168, 1, 7},
         SessionEvent::newPart,
         false},
        {"leave",
         framework::sessionEvent(framework::kDeletePart, address),
         {0x3F, 192, 168, 1, 7},
         SessionEvent::deletePart,
         false},
        {"quit", framework::quitEvent(), {0x3E}, SessionEvent::quit, false},
        {"recording on", framework::recordEvent(true), {0x40, 1}, SessionEvent::record, true},
        {"recording off", framework::recordEvent(false), {0x40, 0}, SessionEvent::record, false},
        {"a switch of neither 0 nor 1", {0x40, 2}, {0x40, 2}, SessionEvent::none, false},
        {"a switch without its byte", {0x40}, {0x40}, SessionEvent::tooShort, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.data, c.wire);
        SessionEvent e = framework::readSessionEvent(c.data);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.recording, c.recording);
        // Only a new session carries a member number, and only Events with at least five bytes
        // carry an address. The recording flag is set only by a switch byte of 1; a byte of 2 is
        // none, and a missing byte is tooShort.
        EXPECT_EQ(e.number, c.kind == SessionEvent::newSession ? 3 : 0);
        EXPECT_EQ(e.hostAddress, c.wire.size() >= 5 ? address : 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Messages assembled from the pieces that non-blocking reads deliver

// Feeds wire to an inbox in pieces of the given size (0: all at once) and collects what comes
// out: one line per whole message, then the state the rest of the bytes left it in.
std::vector<std::string> assemble(Framing framing, const Bytes& wire, std::size_t piece) {
    std::vector<std::string> out;
    Inbox in(framing);
    std::size_t at = 0;
    // Feeding stops at the end of the bytes or once the inbox is broken. A whole message is taken
    // right away, which lets assembly continue with the next one.
    while (at < wire.size() && in.state == Assembly::partial) {
        // A piece of 0 feeds everything at once; otherwise the last piece may be shorter than the
        // rest.
        std::size_t n = piece ? std::min(piece, wire.size() - at) : wire.size() - at;
        // Fewer bytes than offered may be taken when a message completes inside the piece; the
        // rest are offered again on the next round.
        std::size_t used = inboxFeed(in, std::span<const uint8_t>(wire).subspan(at, n));
        EXPECT_LE(used, n);
        at += used;
        if (in.state != Assembly::whole) continue;
        if (framing == Framing::control) {
            ControlMessage m = takeControlMessage(in);
            out.push_back("tag " + std::to_string(m.header.tag) + " payload " +
                          std::string(m.payload.begin(), m.payload.end()));
        } else {
            EventPtr e = takeInboxEvent(in);
            Bytes d = getData(*e);
            out.push_back("type " + std::to_string(e->type) + " data " +
                          std::string(d.begin(), d.end()));
        }
    }
    // The final line tells a broken stream, a message under way with how many bytes it still
    // wants, and a clean stop between messages apart.
    out.push_back(in.state == Assembly::broken ? "broken"
                  : inboxStarted(in) ? "partial, " + std::to_string(inboxWants(in)) + " more wanted"
                                     : "between messages");
    return out;
}

Bytes controlWire(uint8_t tag, int32_t length, const std::string& payload) {
    ControlHeader h;
    h.tag = tag;
    // The announced length is passed apart from the payload, so a test can announce a length that
    // the bytes that follow do not match.
    auto head = packHeader(h, length);
    Bytes wire(head.begin(), head.end());
    wire.insert(wire.end(), payload.begin(), payload.end());
    return wire;
}

Bytes eventWire(int32_t type, int32_t length, const std::string& data) {
    // The eight-byte event head is built by hand, with type and length each big-endian, as in the
    // framing test above.
    Bytes wire(8);
    put32(&wire[0], uint32_t(type));
    put32(&wire[4], uint32_t(length));
    wire.insert(wire.end(), data.begin(), data.end());
    return wire;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Inbox, AssemblesTheSameMessagesFromAnyPieces) {
    struct Case {
        const char* what;
        Framing framing;
        Bytes wire;
        std::vector<std::string> expected;
    };
    // Splitting the bytes into pieces of 1, 7 or kHeaderSize, or not at all, must give the same
    // messages. A negative length counts as a bare header in control framing but breaks event
    // framing. "Header cut short" wants 56 - 20 = 36 more bytes, and "payload cut short" wants 40
    // - 10 = 30.
    const Case cases[] = {
        {"attach, then detach",
         Framing::control,
         controlWire(63, 2, "ab") + controlWire(50, 4, "wxyz"),
         {"tag 63 payload ab", "tag 50 payload wxyz", "between messages"}},
        {"negative length is a bare header",
         Framing::control,
         controlWire(60, -7, "") + controlWire(61, 0, ""),
         {"tag 60 payload ", "tag 61 payload ", "between messages"}},
        {"header cut short", Framing::control, Bytes(20, 0), {"partial, 36 more wanted"}},
        {"payload cut short",
         Framing::control,
         controlWire(51, 40, "0123456789"),
         {"partial, 30 more wanted"}},
        {"too long, after a whole one",
         Framing::control,
         controlWire(63, 1, "p") + controlWire(51, kMaxPayload + 1, "never read"),
         {"tag 63 payload p", "broken"}},
        {"events",
         Framing::event,
         eventWire(51, 2, "ab") + eventWire(1, 0, "") + eventWire(-3, 1, "z"),
         {"type 51 data ab", "type 1 data ", "type -3 data z", "between messages"}},
        {"event data cut short", Framing::event, eventWire(1, 6, "<"), {"partial, 5 more wanted"}},
        {"event with negative length",
         Framing::event,
         eventWire(1, 0, "") + eventWire(1, -1, "x"),
         {"type 1 data ", "broken"}},
        {"event beyond the largest payload",
         Framing::event,
         eventWire(1, kMaxPayload + 1, "x"),
         {"broken"}},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(7), kHeaderSize}) {
            SCOPED_TRACE(testing::Message() << c.what << ", pieces of " << piece);
            EXPECT_EQ(assemble(c.framing, c.wire, piece), c.expected);
        }
    }
}

TEST(Inbox, TakesNoByteBeyondTheMessageUnderWay) {
    Bytes wire = controlWire(63, 2, "ab") + controlWire(50, 0, "");
    Inbox in;
    // A default Inbox uses control framing and starts out wanting a whole header.
    EXPECT_EQ(inboxWants(in), kHeaderSize);
    // Both messages are offered, but only the first one's header and its two payload bytes are
    // taken; the second message is left for later.
    EXPECT_EQ(inboxFeed(in, wire), kHeaderSize + 2);
    EXPECT_EQ(in.state, Assembly::whole);
    EXPECT_EQ(inboxWants(in), 0u);
    // A whole message blocks further input until it is taken, so nothing is lost or merged while
    // the caller has not collected it.
    EXPECT_EQ(inboxFeed(in, wire), 0u) << "a whole message takes nothing more until taken";
    takeControlMessage(in);
    EXPECT_FALSE(inboxStarted(in));
    // After the take, the room offered for the next read is exactly one header, so a read can
    // never take bytes of the message after it.
    EXPECT_EQ(inboxRoom(in).size(), kHeaderSize) << "room for exactly what is wanted";
}

TEST(Inbox, LengthsBeyondTheBoundObtainNoBuffer) {
    struct Case {
        const char* what;
        Framing framing;
        Bytes head;
        Assembly state;
        std::size_t wanted;  // after the head
    };
    // kMaxPayload is still accepted and waits for its bytes. One more, 2^31-1 or INT32_MIN makes
    // the inbox broken and wanting nothing.
    const Case cases[] = {
        {"largest payload", Framing::control, controlWire(51, kMaxPayload, ""), Assembly::partial,
         std::size_t(kMaxPayload)},
        {"one beyond", Framing::control, controlWire(51, kMaxPayload + 1, ""), Assembly::broken, 0},
        {"2^31-1", Framing::control, controlWire(51, 0x7FFFFFFF, ""), Assembly::broken, 0},
        {"event, largest", Framing::event, eventWire(1, kMaxPayload, ""), Assembly::partial,
         std::size_t(kMaxPayload)},
        {"event, one beyond", Framing::event, eventWire(1, kMaxPayload + 1, ""), Assembly::broken,
         0},
        {"event, most negative", Framing::event, eventWire(1, INT32_MIN, ""), Assembly::broken, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Inbox in(c.framing);
        largestAllocation = 0;
        trackAllocations = true;
        inboxFeed(in, c.head);
        trackAllocations = false;
        // Even the accepted largest payload must not cause a large allocation while only the head
        // is fed.
        EXPECT_LT(largestAllocation.load(), 1024u);
        EXPECT_EQ(in.state, c.state);
        EXPECT_EQ(inboxWants(in), c.wanted);
        // The announced length is the last four bytes of either head (offset 52 of the header,
        // offset 4 of an event head), so it is read from there for comparison.
        EXPECT_EQ(inboxAnnounced(in), int32_t(get32(&c.head[c.head.size() - 4])));
    }
}

TEST(Outbox, KeepsOrderWithinItsBound) {
    const auto t0 = Outbox::Clock::time_point{};
    Outbox out(kOutboxLimit);
    Bytes a(100, 'a'), b(50, 'b');
    ASSERT_TRUE(out.put(a, t0));
    ASSERT_TRUE(out.put(b, t0));
    // sent(120) drops 120 bytes from the front, all 100 'a' and 20 'b', so 30 'b' remain ahead of
    // the 'c' put afterwards.
    out.sent(120, t0);
    ASSERT_TRUE(out.put(Bytes{'c'}, t0));
    Bytes expected = Bytes(30, 'b') + Bytes{'c'};
    EXPECT_TRUE(std::ranges::equal(out.pending(), expected));

    // The filler brings the queue exactly to kOutboxLimit bytes, which is allowed; one byte more
    // is refused as a whole.
    Bytes fill(kOutboxLimit - expected.size(), 'f');
    ASSERT_TRUE(out.put(fill, t0)) << "exactly the limit fits";
    EXPECT_FALSE(out.put(Bytes{'x'}, t0)) << "one byte more does not";
    EXPECT_EQ(out.pending().size(), kOutboxLimit) << "a refused put queues nothing";
    out.sent(kOutboxLimit, t0);
    EXPECT_TRUE(out.pending().empty());
    EXPECT_TRUE(out.put(Bytes(kOutboxLimit, 'g'), t0)) << "all room is free again";
}

// The time of the peer's last progress: when the queue started waiting, then each write that the
// peer took; its owner gives up a peer whose progress is too old.
TEST(Outbox, RemembersThePeersLastProgress) {
    using namespace std::chrono_literals;
    const auto t0 = Outbox::Clock::time_point{} + 1h;
    // The bound is 16 bytes. The last put, of 16 bytes after one is queued, would need 17 and is
    // refused.
    Outbox out(16);
    ASSERT_TRUE(out.put(std::string_view("abcd"), t0));
    EXPECT_EQ(out.progress(), t0) << "the wait starts with the first bytes";
    ASSERT_TRUE(out.put(std::string_view("ef"), t0 + 1s));
    EXPECT_EQ(out.progress(), t0) << "more bytes are no progress";
    out.sent(0, t0 + 2s);
    EXPECT_EQ(out.progress(), t0) << "a write that took nothing is no progress";
    // Three of the six queued bytes leave, so three wait, and progress moves to the time of this
    // write.
    out.sent(3, t0 + 3s);
    EXPECT_EQ(out.progress(), t0 + 3s);
    EXPECT_EQ(out.waiting(), 3u);
    out.sent(3, t0 + 4s);
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(out.put(std::string_view("g"), t0 + 9s));
    EXPECT_EQ(out.progress(), t0 + 9s) << "an emptied queue waits afresh";
    EXPECT_FALSE(out.put(Bytes(16, 'x'), t0 + 9s)) << "the bound is the one it was made with";
}

// One read of what has come, as the framework's side reads its channel and standard input:
// a socket is never waited for, a descriptor that is no socket is read with read().
TEST(PeerIo, ReadAppendTakesWhatHasComeAndSaysWhenTheStreamEnded) {
    struct Case {
        const char* what;
        bool socket;       // a socket pair, else a pipe
        std::string sent;  // written before the read
        bool closed;       // the writing end closed before the read
        bool open;         // what readAppend answers
    };
    const Case cases[] = {
        {"socket with bytes", true, "abc", false, true},
        {"socket with nothing yet", true, "", false, true},
        {"socket, bytes before its end", true, "abc", true, true},
        {"socket at its end", true, "", true, false},
        {"pipe with bytes", false, "abc", false, true},
        {"pipe at its end", false, "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];  // {read end, write end}
        if (c.socket) {
            // For a socket, the descriptors of socketpair are used as {read end, write end} to
            // match the pipe's order.
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        } else {
            ASSERT_EQ(pipe(fds), 0);
        }
        if (!c.sent.empty()) {
            ASSERT_EQ(write(fds[1], c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
        }
        if (c.closed) close(fds[1]);
        // The buffer starts non-empty to show that readAppend appends to it and does not replace
        // it.
        std::string buffer = "x";
        // Bytes that arrive before the end are reported with true; false comes only from a read
        // that finds the end with nothing new. An empty, still-open socket gives true at once
        // without waiting.
        EXPECT_EQ(readAppend(fds[0], buffer), c.open);
        EXPECT_EQ(buffer, "x" + c.sent);
        close(fds[0]);
        if (!c.closed) close(fds[1]);
    }
}

// ---------------------------------------------------------------------------------------------
// Writing to attached applications without waiting for them

// Two attached applications while member notifications keep coming; the first one's connection
// buffers little, so that the engine's queue soon holds what it has not taken. Each notification
// names the member by a counter in its address, so that the order can be checked.
class AppOutput : public Engine {
  protected:
    void SetUp() override {
        Engine::SetUp();
        // The session is created from the record directly, so its one member is the only ADD an
        // attach announces.
        zefSessionInit();
        MemberRecord first = frameworkMember({10, 0, 0, 1});
        ASSERT_EQ(sessionCreate(first), 1);
        reader_ = attachApp(4000);
        other_ = attachApp(4002);
        int small = 4096;
        // A 4096-byte send buffer on the engine's end of slot 0 fills after a few notifications,
        // so the rest has to wait in the engine's own queue.
        ASSERT_EQ(setsockopt(links.apps[0].fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        // The attach notices are read off both applications, so later reads see only the numbered
        // notifications.
        noticesOn(reader_);
        noticesOn(other_);
    }

    // Sends notification number n to every attached application.
    static void notify(uint32_t n) {
        MemberRecord m = frameworkMember({0, 0, 0, 0});
        m.handle = 1;
        // The counter travels in the host address in network order, so countersOn gets it back
        // with ntohl.
        m.hostAddress = htonl(n);
        auto payload = packMember(m);
        // Destination -1 sends the notification to every attached application.
        sendAppMessage(-1, TAG_ADD_MEMBER, payload.data(), int(payload.size()));
    }

    // The counters of the notifications waiting on fd, in arrival order.
    static std::vector<uint32_t> countersOn(int fd) {
        std::vector<uint32_t> out;
        // Each payload is read as a member record; this holds because notify sends only ADD
        // notifications.
        for (const Message& m : pendingMessages(fd))
            out.push_back(ntohl(unpackMember(std::span<const uint8_t, kMemberRecordSize>(
                                                 m.payload.data(), kMemberRecordSize))
                                    .hostAddress));
        return out;
    }

    int reader_ = -1, other_ = -1;
};

TEST_F(AppOutput, SlowReaderGetsEverythingInOrder) {
    // The burst is half of kOutboxLimit in whole messages, large enough to overflow the small
    // socket buffer but small enough to fit in the queue without a drop.
    const uint32_t burst = uint32_t(kOutboxLimit / 2 / (kHeaderSize + kMemberRecordSize));
    testing::internal::CaptureStderr();
    uint32_t sent = 0;
    while (sent < burst) notify(sent++);
    // The second application is read after each step so that its own buffer never fills and its
    // queue stays empty.
    noticesOn(other_);
    std::vector<uint32_t> got = countersOn(reader_);
    EXPECT_LT(got.size(), sent) << "the burst fitted the connection: the queue was not used";
    // Each further notification first writes out what waits before it.
    for (int rounds = 0; got.size() < sent && rounds < 10000; ++rounds) {
        notify(sent++);
        noticesOn(other_);
        std::vector<uint32_t> more = countersOn(reader_);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<uint32_t> expected(sent);
    for (uint32_t i = 0; i < sent; ++i) expected[i] = i;
    // The counters must come out as 0, 1, 2 and so on with none lost or repeated, which shows the
    // queue kept the order across many partial writes.
    EXPECT_EQ(got, expected);
    EXPECT_GE(links.apps[0].fd, 0);
}

TEST_F(AppOutput, ApplicationThatReadsNothingIsDroppedAlone) {
    const std::size_t message = kHeaderSize + kMemberRecordSize;
    testing::internal::CaptureStderr();
    uint32_t sent = 0;
    std::vector<uint32_t> otherGot;
    // Notifications continue until slot 0 is dropped, or until about ten queues' worth of messages
    // have been sent, so a missing drop ends the loop and fails the assertion below.
    while (links.apps[0].fd >= 0 && sent < 10 * kOutboxLimit / message) {
        notify(sent++);
        std::vector<uint32_t> more = countersOn(other_);
        otherGot.insert(otherGot.end(), more.begin(), more.end());
    }
    std::string err = testing::internal::GetCapturedStderr();
    // Only the application that reads nothing is closed. Its slot counts as inactive, while
    // noApps, which counts the others, is 1.
    ASSERT_EQ(links.apps[0].fd, -1) << "never dropped";
    EXPECT_EQ(err,
              "Engine: the application in slot 0 does not take its messages, connection "
              "closed\n");
    EXPECT_EQ(session.appActive[0], 0);
    EXPECT_EQ(session.noApps, 1);
    // What reached the dropped application is the first notifications, in order, then perhaps
    // the start of the one being written, then its end.
    Bytes wire;
    uint8_t chunk[4096];
    ssize_t n;
    // Reading stops at the end of the stream, which shows the engine closed the connection, or
    // when nothing more is waiting.
    while ((n = recv(reader_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        wire.insert(wire.end(), chunk, chunk + n);
    EXPECT_EQ(n, 0) << "the connection was closed";
    ASSERT_GE(wire.size(), message);
    // Fewer whole messages reached it than were sent, so the drop cut off part of what was queued.
    EXPECT_LT(wire.size() / message, sent);
    // Only complete messages are checked. The counter lies at offset 24 of the member record,
    // after the header, and message i must carry counter i.
    for (std::size_t i = 0; i + message <= wire.size(); i += message)
        ASSERT_EQ(get32(&wire[i + kHeaderSize + 24]), i / message)
            << "notification " << i / message;
    // The other one received everything.
    EXPECT_EQ(otherGot.size(), sent);
    EXPECT_GE(links.apps[1].fd, 0);
}

// On shutdown the queued messages, the TAG_QUIT last, still reach the applications that read;
// one that does not read holds the shutdown up only briefly.
TEST_F(AppOutput, ShutdownDeliversTheQueueThenQuit) {
    const std::size_t message = kHeaderSize + kMemberRecordSize;
    const uint32_t burst = uint32_t(kOutboxLimit / 2 / message);
    // The shutdown runs twice: once with both applications reading and once with slot 0 never
    // read, to show the one that does not read holds the shutdown up only briefly.
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "both read" : "the first one does not read");
        fresh();
        SetUp();
        for (uint32_t i = 0; i < burst; ++i) notify(i);
        std::array<Bytes, 2> wire;
        // The loop reads until read returns 0, that is until the engine closes its end after the
        // quit.
        auto readToEnd = [&](int fd, Bytes& into) {
            uint8_t chunk[4096];
            ssize_t n;
            while ((n = read(fd, chunk, sizeof chunk)) > 0)
                into.insert(into.end(), chunk, chunk + n);
        };
        // The readers run on their own threads because quitDaemon runs on this one, and the queued
        // bytes only flow out while someone reads.
        std::thread first, second([&] { readToEnd(other_, wire[1]); });
        if (reads) first = std::thread([&] { readToEnd(reader_, wire[0]); });
        quitDaemon();
        second.join();
        if (first.joinable()) first.join();
        // After quitDaemon every application link is closed, including the one that never read.
        for (const AppLink& a : links.apps) EXPECT_EQ(a.fd, -1);
        for (std::size_t app = reads ? 0 : 1; app < 2; ++app) {
            SCOPED_TRACE(testing::Message() << "application " << app);
            // Each reading application gets all burst notifications in order and then a bare QUIT
            // header as the last message.
            ASSERT_EQ(wire[app].size(), burst * message + kHeaderSize);
            for (uint32_t i = 0; i < burst; ++i)
                ASSERT_EQ(get32(&wire[app][i * message + kHeaderSize + 24]), i)
                    << "notification " << i;
            EXPECT_EQ(wire[app][burst * message], TAG_QUIT);
        }
    }
}

}  // namespace
