// Recorder feed of an attached tool: which sent and received datagrams are copied to port 55555
// of the own host and from which port, how TAG_DATABASE_START and TAG_DATABASE_STOP switch the
// feed and its socket, and stopping and starting while another thread is making copies. Every
// test runs in a network namespace of its own with a stand-in engine on the control port; the
// other members' hosts are further loopback addresses (127.0.0.2, ...), so datagrams sent to
// them come back to the tool's own data socket, which is bound to every address.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/application.h"
#include "lib/database.h"
#include "lib/host.h"
#include "lib/multicast.h"
#include "lib/rtp.h"
#include "tests/harness.h"
#include "tests/net.h"

namespace {

using harness::Datagram;
using harness::Fd;
using harness::ipv4;
using namespace std::chrono_literals;

constexpr int kDataPort = 12567;
constexpr uint16_t kCopyPort = kDataPort + 2;  // the recorder socket's own port

// Written by the test itself on the recorder socket to mark the end of the copies of a step.
const std::vector<uint8_t> kMarker = {0x80, 99, 0xEE, 0xEE, 'm', 'a', 'r', 'k', 'e', 'r', '!', '!'};

bool portFree(uint16_t port) {
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    return bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

Fd udpBoundTo(uint32_t address, uint16_t port) {
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) harness::fail("bind");
    return s;
}

// The descriptors open in this process.
std::vector<int> openDescriptors() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return fds;
    int own = dirfd(d);
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

bool descriptorOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A media datagram as a member's tool sends it.
std::vector<uint8_t> rtpDatagram(uint8_t payloadType, uint32_t ssrc, std::size_t payloadLength) {
    std::vector<uint8_t> b(kRtpHeaderSize + payloadLength);
    b[0] = 0x80;
    b[1] = payloadType;
    put16(&b[2], 4711);
    put32(&b[4], 123456);
    put32(&b[8], ssrc);
    for (std::size_t i = kRtpHeaderSize; i < b.size(); ++i) b[i] = uint8_t(i * 7);
    return b;
}

// The tool attached to a stand-in engine in a namespace of its own, a recorder on port 55555.
class RecorderTest : public testing::Test {
  protected:
    void SetUp() override {
        enterFreshNetns();
        multicast = 0;  // unicast fan-out; with the flag on the tool would join a group
        engine_.emplace();
        recorder_ = udpBoundTo(ownHostAddress(), kRecorderPort);
        int big = 4 << 20;
        setsockopt(recorder_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        app_ = zefAppAttach(kDataPort);
        ASSERT_NE(app_, nullptr);
        ASSERT_TRUE(engine_->accept());
    }
    void TearDown() override {
        if (app_) zefAppDettach(app_);
        dbClose();  // the feed is process-wide: the next test starts with it off
    }

    // Handles the control messages the engine has sent, one round of the tool's loop each.
    void process(int messages = 1) {
        for (int i = 0; i < messages; ++i) {
            ASSERT_TRUE(harness::readable(app_->engineSocket, 5s)) << "no control message";
            fd_set set;
            FD_ZERO(&set);
            FD_SET(app_->engineSocket, &set);
            ASSERT_EQ(zefAppProcessIncoming(app_, set), 1);
        }
    }
    // The engine sends a bare message, the tool handles it; returns the tool's standard error.
    std::string control(uint8_t tag) {
        engine_->send(tag);
        testing::internal::CaptureStderr();
        process();
        return testing::internal::GetCapturedStderr();
    }

    // Local member 1 on this host, members 0, 2 and 5 on the hosts 127.0.0.2 to .4.
    void joinSession() {
        engine_->addMember(0, ipv4("127.0.0.2"), "ann");
        engine_->addMember(1, ipv4("127.0.0.1"), "me");
        engine_->addMember(2, ipv4("127.0.0.3"), "bea");
        engine_->addMember(5, ipv4("127.0.0.4"), "cid");
        engine_->localMember(1, 7);
        process(5);
        ASSERT_EQ(zefAppGetLocalHandle(app_), 1);
    }

    // Copies that reached the recorder before the marker, which the test sends itself on the
    // recorder socket: copies leave that socket in order, so none made before can come later.
    std::vector<Datagram> copiesSoFar() { return copiesSoFar(recorder_.get()); }
    std::vector<Datagram> copiesSoFar(int recorder) {
        std::vector<Datagram> copies;
        EXPECT_EQ(dbAdd(kMarker.data(), int(kMarker.size())), 1) << "the marker could not be sent";
        for (;;) {
            auto d = harness::receiveDatagram(recorder, 5s);
            if (!d) {
                ADD_FAILURE() << "the marker never reached the recorder";
                return copies;
            }
            if (d->bytes == kMarker) return copies;
            copies.push_back(std::move(*d));
        }
    }

    void sendToAll(uint8_t payloadType, std::size_t length) {
        std::vector<uint8_t> payload(length, 0x3C);
        zefAppSendData(app_, -1, payloadType, payload.data(), int(length));
    }

    // One datagram off the tool's own data socket (where those sent to other members land).
    std::optional<std::vector<uint8_t>> takeFromDataSocket() {
        auto d = harness::receiveDatagram(app_->dataSocket, 5s);
        if (!d) return std::nullopt;
        return d->bytes;
    }
    // The engine sends TAG_DATABASE_START and the tool handles it while no descriptor is free:
    // the lowest free descriptor becomes the limit. Returns the tool's standard error.
    std::string startWithoutFreeDescriptor() {
        engine_->send(TAG_DATABASE_START);
        testing::internal::CaptureStderr();
        int probe = fcntl(app_->engineSocket, F_DUPFD, 0);
        EXPECT_GE(probe, 0);
        close(probe);
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = rlim_t(probe);
        setrlimit(RLIMIT_NOFILE, &low);
        process();
        setrlimit(RLIMIT_NOFILE, &saved);
        return testing::internal::GetCapturedStderr();
    }

    // The tool's receive step on the datagram waiting on its data socket.
    int getData(std::unique_ptr<uint8_t[]>& out) {
        EXPECT_TRUE(harness::readable(app_->dataSocket, 5s)) << "nothing arrived";
        fd_set set;
        FD_ZERO(&set);
        FD_SET(app_->dataSocket, &set);
        return zefAppGetData(app_, set, out);
    }

    std::optional<harness::FakeEngine> engine_;
    Fd recorder_;
    ZefApp* app_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Which datagrams are copied

using RecorderCopies = RecorderTest;

TEST_F(RecorderCopies, SendToAllGivesOneCopyFromDataPortPlusTwo) {
    joinSession();
    EXPECT_EQ(control(TAG_DATABASE_START), "");
    EXPECT_EQ(database.load(), 1);

    sendToAll(14, 100);
    auto sent = takeFromDataSocket();
    ASSERT_TRUE(sent) << "no member received the datagram";
    auto copies = copiesSoFar();
    ASSERT_EQ(copies.size(), 1u) << "one copy per call, not one per member";
    EXPECT_EQ(copies[0].bytes, *sent);
    EXPECT_EQ(copies[0].bytes.size(), kRtpHeaderSize + 100);
    EXPECT_EQ(copies[0].bytes[1], 14);
    EXPECT_EQ(get32(&copies[0].bytes[8]), 1u);
    EXPECT_EQ(ntohs(copies[0].from.sin_port), kCopyPort);
    EXPECT_EQ(copies[0].from.sin_addr.s_addr, ownHostAddress());
}

TEST_F(RecorderCopies, OnlySendsToAllAreCopied) {
    struct Case {
        const char* what;
        int index;
        std::size_t copies;
    };
    const Case cases[] = {
        {"all others", -1, 1},        {"any negative index means all", -7, 1},
        {"first other member", 0, 0}, {"member 2", 2, 0},
        {"member 5", 5, 0},           {"own handle", 1, 0},
        {"inactive slot", 9, 0},      {"index beyond the table", 25, 0},
    };
    joinSession();
    control(TAG_DATABASE_START);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t payload[] = {1, 2, 3};
        zefAppSendData(app_, c.index, 13, payload, 3);
        auto copies = copiesSoFar();
        ASSERT_EQ(copies.size(), c.copies);
        for (const auto& copy : copies) {
            EXPECT_EQ(copy.bytes.size(), kRtpHeaderSize + 3);
            EXPECT_EQ(ntohs(copy.from.sin_port), kCopyPort);
        }
    }
}

TEST_F(RecorderCopies, SendToAllWithNoOtherMemberIsStillCopied) {
    control(TAG_DATABASE_START);
    zefAppSendData(app_, -1, 19, nullptr, 0);
    auto copies = copiesSoFar();
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(copies[0].bytes.size(), kRtpHeaderSize);
    EXPECT_EQ(copies[0].bytes[1], 19);
    EXPECT_EQ(get32(&copies[0].bytes[8]), 0xFFFFFFFFu) << "no local handle yet";
}

TEST_F(RecorderCopies, DatagramsHandedOverAreCopiedOthersAreNot) {
    struct Case {
        const char* what;
        const char* from;
        std::vector<uint8_t> bytes;
        int handedOver;  // length zefAppGetData returns, 0 for a dropped datagram
    };
    auto cut = [](std::vector<uint8_t> b, std::size_t n) {
        b.resize(n);
        return b;
    };
    const Case cases[] = {
        {"frame from member 0's host", "127.0.0.2", rtpDatagram(14, 0, 50), 62},
        {"PT_STOP from member 2's host", "127.0.0.3", rtpDatagram(19, 2, 0), 12},
        {"longer than a receive takes", "127.0.0.4", rtpDatagram(15, 5, 65000 - 12), kMaxDatagram},
        {"member 0's name from member 2's host", "127.0.0.3", rtpDatagram(14, 0, 50), 0},
        {"member 0's name from a stranger", "127.0.0.9", rtpDatagram(14, 0, 50), 0},
        {"name of an inactive slot", "127.0.0.2", rtpDatagram(14, 9, 50), 0},
        {"name of a deleted member", "127.0.0.4", rtpDatagram(14, 6, 50), 0},
        {"name beyond the table", "127.0.0.2", rtpDatagram(14, 20, 50), 0},
        {"no name", "127.0.0.2", rtpDatagram(14, 0xFFFFFFFF, 50), 0},
        {"shorter than a header", "127.0.0.2", cut(rtpDatagram(19, 0, 0), 11), 0},
        {"empty", "127.0.0.2", {}, 0},
    };
    joinSession();
    engine_->addMember(6, ipv4("127.0.0.4"), "dee");
    engine_->deleteMember(6);
    process(2);
    control(TAG_DATABASE_START);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fd sender = udpBoundTo(ipv4(c.from), 0);
        ASSERT_TRUE(harness::sendDatagram(sender.get(), ipv4("127.0.0.1"), kDataPort, c.bytes));
        std::unique_ptr<uint8_t[]> out;
        int n = getData(out);
        EXPECT_EQ(n, c.handedOver);
        auto copies = copiesSoFar();
        if (c.handedOver == 0) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(copies.size(), 0u) << "a dropped datagram was copied";
            continue;
        }
        ASSERT_NE(out, nullptr);
        std::vector<uint8_t> expected(c.bytes.begin(), c.bytes.begin() + c.handedOver);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.get()));
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].bytes, expected);
        EXPECT_EQ(ntohs(copies[0].from.sin_port), kCopyPort);
    }
}

// ---------------------------------------------------------------------------------------------
// Switching the feed

using RecorderSwitch = RecorderTest;

TEST_F(RecorderSwitch, StopSwitchesOffAndReleasesPortStartResumes) {
    joinSession();
    EXPECT_EQ(database.load(), 0);
    EXPECT_TRUE(portFree(kCopyPort)) << "the recorder socket exists before the feed starts";

    EXPECT_EQ(control(TAG_DATABASE_START), "");
    EXPECT_EQ(database.load(), 1);
    EXPECT_FALSE(portFree(kCopyPort));

    EXPECT_EQ(control(TAG_DATABASE_STOP), "");
    EXPECT_EQ(database.load(), 0);
    EXPECT_TRUE(portFree(kCopyPort)) << "the recorder socket was not closed";

    // Nothing is copied while the feed is off, sent or received.
    sendToAll(13, 10);
    for (int member : {0, 2, 5}) EXPECT_TRUE(takeFromDataSocket()) << "member " << member;
    Fd member0 = udpBoundTo(ipv4("127.0.0.2"), 0);
    ASSERT_TRUE(
        harness::sendDatagram(member0.get(), ipv4("127.0.0.1"), kDataPort, rtpDatagram(14, 0, 20)));
    std::unique_ptr<uint8_t[]> out;
    EXPECT_EQ(getData(out), 32);

    // Once restarted, the first copy is of the next send: none was held back from the pause.
    EXPECT_EQ(control(TAG_DATABASE_START), "");
    sendToAll(15, 10);
    auto copies = copiesSoFar();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].bytes[1], 15);
    EXPECT_EQ(ntohs(copies[0].from.sin_port), kCopyPort);
}

TEST_F(RecorderSwitch, StopWhileOffClosesNothing) {
    struct Case {
        const char* what;
        bool startAndStopBefore;
    };
    const Case cases[] = {
        {"feed never started", false},
        // The descriptor the stopped feed used is free again and handed to a bystander.
        {"feed started and stopped before", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.startAndStopBefore) {
            control(TAG_DATABASE_START);
            control(TAG_DATABASE_STOP);
        }
        // Bystanders take the lowest free descriptors, the one the stopped feed used among them;
        // standard error is captured first so that its files do not take them instead.
        engine_->send(TAG_DATABASE_STOP);
        testing::internal::CaptureStderr();
        std::vector<Fd> bystanders;
        for (int i = 0; i < 8; ++i) bystanders.emplace_back(socket(AF_INET, SOCK_DGRAM, 0));
        const auto before = openDescriptors();
        process();
        const auto after = openDescriptors();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(database.load(), 0);
        EXPECT_EQ(after, before) << "a descriptor of someone else was closed";
        for (const Fd& b : bystanders) EXPECT_TRUE(descriptorOpen(b.get())) << b.get();
    }
}

TEST_F(RecorderSwitch, RepeatedStartReusesTheOpenSocket) {
    EXPECT_EQ(control(TAG_DATABASE_START), "");
    const auto before = openDescriptors();
    EXPECT_EQ(control(TAG_DATABASE_START), "") << "a second socket was opened for the port";
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(database.load(), 1);

    sendToAll(14, 5);
    auto copies = copiesSoFar();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ntohs(copies[0].from.sin_port), kCopyPort);

    // One stop undoes both starts.
    control(TAG_DATABASE_STOP);
    EXPECT_TRUE(portFree(kCopyPort));
}

TEST_F(RecorderSwitch, DetachWithFeedOnSwitchesOffAndReleasesPorts) {
    control(TAG_DATABASE_START);
    ASSERT_EQ(database.load(), 1);
    zefAppDettach(app_);
    app_ = nullptr;
    EXPECT_EQ(database.load(), 0);
    EXPECT_TRUE(portFree(kCopyPort)) << "the recorder socket outlived the detach";
    EXPECT_TRUE(portFree(kDataPort));
}

TEST_F(RecorderSwitch, TakenRecorderPortLeavesFeedOnFromAnotherPort) {
    Fd holder = udpBoundTo(htonl(INADDR_ANY), kCopyPort);

    testing::internal::CaptureStderr();
    EXPECT_EQ(dbInit(kCopyPort), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Application: can't bind socket\n");
    dbClose();

    const auto before = openDescriptors();
    EXPECT_EQ(control(TAG_DATABASE_START), "Application: can't bind socket\n");
    EXPECT_EQ(database.load(), 1);
    sendToAll(14, 5);
    auto copies = copiesSoFar();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(ntohs(copies[0].from.sin_port), kCopyPort);
    EXPECT_EQ(copies[0].bytes.size(), kRtpHeaderSize + 5);

    // The unbound socket is still the recorder socket: the stop closes it.
    EXPECT_EQ(control(TAG_DATABASE_STOP), "");
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(RecorderSwitch, StartWithoutFreeDescriptorLeavesEveryCopyFailing) {
    joinSession();
    const auto before = openDescriptors();
    EXPECT_EQ(startWithoutFreeDescriptor(), "Application: can't open socket\n");
    EXPECT_EQ(database.load(), 1);

    // Each copy fails and says so; the datagram itself still reaches the members.
    testing::internal::CaptureStderr();
    sendToAll(14, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Application: database send error\n");
    for (int member : {0, 2, 5}) EXPECT_TRUE(takeFromDataSocket()) << "member " << member;

    EXPECT_EQ(control(TAG_DATABASE_STOP), "");
    EXPECT_EQ(database.load(), 0);
    EXPECT_EQ(openDescriptors(), before);
}

// A start that finds no socket open opens one and aims it at the recorder of this host, also when
// an earlier start had switched the feed on without a socket. The host's own address is made one
// that no earlier start in this process aimed at, so that only a freshly aimed copy arrives.
TEST_F(RecorderSwitch, StartAfterFailedOpenAimsNewSocketAtOwnRecorder) {
    harness::run(
        "ip link add hbrec0 type veth peer name hbrec1 && ip addr add 10.9.9.9/24 dev "
        "hbrec0 && ip link set hbrec0 up && ip link set hbrec1 up");
    ASSERT_EQ(ownHostAddress(), ipv4("10.9.9.9"));
    Fd recorder = udpBoundTo(ownHostAddress(), kRecorderPort);

    EXPECT_EQ(startWithoutFreeDescriptor(), "Application: can't open socket\n");
    EXPECT_EQ(control(TAG_DATABASE_START), "");
    EXPECT_EQ(database.load(), 1);

    testing::internal::CaptureStderr();
    sendToAll(14, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the copy could not be sent";
    auto copies = copiesSoFar(recorder.get());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ntohs(copies[0].from.sin_port), kCopyPort);
}

// ---------------------------------------------------------------------------------------------
// Stopping and starting while another thread copies

// Source ports of copies that did not come from the recorder socket's port.
struct Strangers {
    std::vector<uint16_t> ports;

    void note(const sockaddr_in& from) {
        if (ntohs(from.sin_port) != kCopyPort) ports.push_back(ntohs(from.sin_port));
    }
    // Waits for one copy; false when none comes.
    bool awaitOne(int recorder) {
        auto d = harness::receiveDatagram(recorder, 5s);
        if (d) note(d->from);
        return d.has_value();
    }
    void drain(int recorder) {
        uint8_t b[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (recvfrom(recorder, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &len) < 0)
                return;
            note(from);
        }
    }
};

// A bystander socket with a port of its own, opened while the feed is off so that it takes the
// descriptor the stop released: a copy sent on a stale descriptor arrives from its port.
constexpr uint16_t kBystanderPort = 40000;
constexpr int kRounds = 1000;

using RecorderConcurrency = RecorderTest;

TEST_F(RecorderConcurrency, LibraryStopAndStartNeverSendOnAStaleDescriptor) {
    ASSERT_EQ(dbInit(kCopyPort), 1);
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    testing::internal::CaptureStderr();
    std::thread copier([&] {
        const uint8_t copy[] = {0x80, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 'b'};
        while (!done.load()) sent += dbAdd(copy, sizeof copy);
    });
    // Each round stops the feed only after the copier got a copy out on the current socket, so
    // that every stop meets a copier in full swing.
    auto copierSent = [&](int since) {
        auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (sent.load() == since) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            std::this_thread::yield();
        }
        return true;
    };
    Strangers strangers;
    int restarts = 0, rounds = 0;
    for (; rounds < kRounds && copierSent(sent.load()); ++rounds) {
        dbClose();
        Fd bystander = udpBoundTo(htonl(INADDR_LOOPBACK), kBystanderPort);
        restarts += dbInit(kCopyPort);  // 1 only when the stop really released the port
        bystander.reset();
        strangers.drain(recorder_.get());
    }
    done = true;
    copier.join();
    dbClose();
    std::string errors = testing::internal::GetCapturedStderr();
    strangers.drain(recorder_.get());

    EXPECT_EQ(rounds, kRounds) << "the copier stopped getting copies out";
    EXPECT_EQ(restarts, rounds);
    // A copy skipped because the feed was off at that moment is silent; an error means a copy
    // was sent on a descriptor closed under it.
    EXPECT_EQ(errors, "");
    EXPECT_EQ(strangers.ports, std::vector<uint16_t>{}) << "copies sent on another socket";
}

TEST_F(RecorderConcurrency, EngineStopAndStartWhileSendingNeverUseAStaleDescriptor) {
    control(TAG_DATABASE_START);
    std::atomic<bool> done{false};
    testing::internal::CaptureStderr();
    // The sending thread of a tool with no other member: each send is only the recorder copy.
    std::thread sending([&] {
        const uint8_t frame[] = {9, 9, 9, 9};
        while (!done.load()) zefAppSendData(app_, -1, 14, frame, sizeof frame);
    });
    Strangers strangers;
    int rounds = 0;
    // Each stop comes once a copy from the current socket has arrived.
    for (; rounds < kRounds && strangers.awaitOne(recorder_.get()); ++rounds) {
        engine_->send(TAG_DATABASE_STOP);
        process();
        Fd bystander = udpBoundTo(htonl(INADDR_LOOPBACK), kBystanderPort);
        engine_->send(TAG_DATABASE_START);
        process();
        bystander.reset();
        strangers.drain(recorder_.get());
    }
    done = true;
    sending.join();
    engine_->send(TAG_DATABASE_STOP);
    process();
    std::string errors = testing::internal::GetCapturedStderr();
    strangers.drain(recorder_.get());

    EXPECT_EQ(rounds, kRounds) << "the sending thread stopped getting copies out";
    EXPECT_EQ(errors, "");
    EXPECT_EQ(strangers.ports, std::vector<uint16_t>{}) << "copies sent on another socket";
}

}  // namespace
