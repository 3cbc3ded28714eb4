// Multicast transport between tools on hosts of one Ethernet segment: the session's group name,
// the socket settings and the membership taken when TAG_LOCAL_MEMBER arrives, one datagram per
// send to all, a repeated TAG_LOCAL_MEMBER, and leaving the group when the tool quits. Each test
// runs in network namespaces of its own; whatever may end the process runs in a child.
#include "lib/multicast.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/application.h"
#include "lib/database.h"
#include "lib/rtp.h"
#include "tests/harness.h"
#include "tests/tool_on_host.h"

using namespace harness;

namespace {

constexpr uint16_t kPort = 12567;
constexpr uint8_t kSession = 64;
constexpr int kPtAdpcm = 13;
constexpr int kReachedEnd = 42;  // exit status of a child that ran to its end

// The library's process-wide state as a fresh process has it, with multicast on or off.
void freshProcess(bool multicastOn) {
    multicast = multicastOn ? 1 : 0;
    sequence = 0;
    database = 0;
    mcast = McastGroup{};
}

// Runs body in a child that ends with kReachedEnd when body returns; a harness failure inside
// ends it at once, so that the child never goes back into the test runner.
ChildResult runToEnd(const std::function<void()>& body) {
    return runInChild([&] {
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "harness: %s\n", e.what());
            std::fflush(nullptr);
            _exit(1);
        }
        std::fflush(nullptr);
        _exit(kReachedEnd);
    });
}

std::string dotted(in_addr a) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The 225.x.x.x groups that the current namespace holds a membership of, as /proc/net/igmp lists
// them (a group line starts with a tab and the address in hexadecimal, as the kernel stores it).
std::set<std::string> sessionGroups() {
    std::ifstream igmp("/proc/thread-self/net/igmp");
    std::set<std::string> groups;
    std::string line;
    while (std::getline(igmp, line)) {
        unsigned address = 0;
        if (line.empty() || line[0] != '\t' || std::sscanf(line.c_str(), " %x", &address) != 1)
            continue;
        std::string group = dotted(in_addr{address});
        if (group.rfind("225.", 0) == 0) groups.insert(group);
    }
    return groups;
}

std::string joined(const std::set<std::string>& groups) {
    std::string s;
    for (const auto& g : groups) s += (s.empty() ? "" : " ") + g;
    return s;
}

// A tool on one host, attached to a stand-in engine there.
class Tool : public ToolOnHost {
  public:
    explicit Tool(const std::string& ns) : ToolOnHost(ns, kPort) {}
    ~Tool() { detach(); }

    // Tells the tool its handle; returns what the library printed on standard output meanwhile
    // (left on standard output when capture is off, so that it survives the process ending).
    std::string local(int handle, uint8_t session = kSession, bool capture = true) {
        engine_->localMember(handle, session);
        if (!capture) {
            handleOne();
            return {};
        }
        testing::internal::CaptureStdout();
        handleOne();
        return testing::internal::GetCapturedStdout();
    }
    // Detaches; returns what the library printed on standard output meanwhile.
    std::string detach() {
        if (!app) return {};
        testing::internal::CaptureStdout();
        zefAppDettach(app);
        app = nullptr;
        return testing::internal::GetCapturedStdout();
    }
};

// Members 0, 1, 2 of the session on hosts 0, 1, 2.
void addThreeMembers(Tool& tool) {
    for (int h = 0; h < 3; ++h) tool.add(h, Lan::address(h));
}

int ipOption(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, option, &value, &length) != 0) return -1;
    return value;
}

TEST(MulticastGroupName, AppendsTheSessionNumberToPrefix225Dot0Dot0) {
    const std::pair<int, const char*> cases[] = {
        {0, "225.0.0.0"}, {64, "225.0.0.64"}, {255, "225.0.0.255"}};
    for (auto [session, expected] : cases) {
        McastGroup group;
        std::memset(group.address, 'x', sizeof group.address - 1);  // a longer earlier name
        map_mcast_address(group, session);
        EXPECT_STREQ(group.address, expected);
    }
}

// ---------------------------------------------------------------------------------------------
// TAG_LOCAL_MEMBER with multicast on prepares the data socket and joins the session's group;
// with it off, only the handle and the session are stored.

struct SetupCase {
    std::string name;
    bool multicastOn;
    std::string printed;
    int ttl, loop, reusePort;
    std::set<std::string> groups;
    std::string groupAddress;  // groupAddr's address; "" when groupAddr stays empty
};

void PrintTo(const SetupCase& c, std::ostream* os) {
    *os << c.name;
}

class MulticastSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(MulticastSetup, LocalMemberSetsTheDataSocketUp) {
    const SetupCase& c = GetParam();
    freshProcess(c.multicastOn);
    enterFreshNetns();
    Lan lan(1);
    Tool tool(lan.ns(0));
    tool.add(0, Lan::address(0));
    EXPECT_EQ(tool.local(2), c.printed);

    int fd = tool.app->dataSocket;
    EXPECT_EQ(zefAppGetLocalHandle(tool.app), 2);
    EXPECT_EQ(tool.app->sessionId, kSession);
    EXPECT_EQ(ipOption(fd, IPPROTO_IP, IP_MULTICAST_TTL), c.ttl);
    EXPECT_EQ(ipOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP), c.loop);
    EXPECT_EQ(ipOption(fd, SOL_SOCKET, SO_REUSEPORT), c.reusePort);
    {
        InNamespace in(lan.ns(0));
        EXPECT_EQ(sessionGroups(), c.groups);
    }
    const sockaddr_in& g = tool.app->groupAddr;
    if (c.groupAddress.empty()) {
        EXPECT_EQ(g.sin_family, 0);
        EXPECT_EQ(g.sin_addr.s_addr, 0u);
        EXPECT_EQ(g.sin_port, 0);
    } else {
        EXPECT_EQ(g.sin_family, AF_INET);
        EXPECT_EQ(dotted(g.sin_addr), c.groupAddress);
        EXPECT_EQ(ntohs(g.sin_port), kPort);
    }
}

INSTANTIATE_TEST_SUITE_P(
    MulticastSwitch, MulticastSetup,
    ::testing::Values(
        SetupCase{"On", true, "Supporting multicast\n", 128, 0, 1, {"225.0.0.64"}, "225.0.0.64"},
        // The system's defaults stay: TTL 1, loopback on, no shared port, no group.
        SetupCase{"Off", false, "", 1, 1, 0, {}, ""}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// One send to all members is one datagram to the group. The receiving tools run in processes of
// their own, as on real hosts: the library holds one group per process.

class RemoteTool {
  public:
    // Starts the tool of member `handle` on the host of namespace ns; it learns members 0..2 and
    // its handle, joins the group, reports so, then reports the first datagram that
    // zefAppGetData hands over, detaches and ends.
    RemoteTool(const std::string& ns, int handle) {
        int p[2];
        if (pipe(p) != 0) fail("pipe");
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            close(p[0]);
            _exit(run(ns, handle, p[1]));
        }
        close(p[1]);
        report_.reset(p[0]);
    }
    ~RemoteTool() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    RemoteTool(const RemoteTool&) = delete;

    bool joined() {
        char c = 0;
        return readable(report_.get(), 10s) && read(report_.get(), &c, 1) == 1 && c == 'J';
    }
    // The bytes zefAppGetData handed over (empty when it returned 0); nullopt when no datagram
    // came or the tool reported nothing.
    std::optional<std::vector<uint8_t>> handedOver() {
        int32_t n = 0;
        if (!readable(report_.get(), 10s) || readAll(report_.get(), &n, 4) != 1 || n < 0)
            return std::nullopt;
        std::vector<uint8_t> bytes(std::size_t(n), 0);
        if (n > 0 && readAll(report_.get(), bytes.data(), n) != 1) return std::nullopt;
        return bytes;
    }
    // The tool's exit status once it has ended (0 when it detached and got to its end).
    std::optional<int> finish() {
        for (int i = 0; i < 3000 && !status_; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else
                std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

  private:
    static int run(const std::string& ns, int handle, int report) {
        try {
            Tool tool(ns);
            addThreeMembers(tool);
            tool.local(handle);
            if (write(report, "J", 1) != 1) return 2;
            int32_t n = -1;
            std::unique_ptr<uint8_t[]> out;
            if (readable(tool.app->dataSocket, 10s))
                n = zefAppGetData(tool.app, readySet(tool.app), out);
            writeAll(report, &n, 4);
            if (n > 0) writeAll(report, out.get(), n);
            tool.detach();
            return 0;
        } catch (const std::exception&) {
            return 3;
        }
    }

    pid_t pid_ = -1;
    Fd report_;
    std::optional<int> status_;
};

// A datagram with the address it was sent to.
struct Addressed {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
    in_addr to{};
};

std::optional<Addressed> receiveAddressed(int fd) {
    if (!readable(fd, 10s)) return std::nullopt;
    Addressed d;
    d.bytes.resize(70000);
    iovec iov{d.bytes.data(), d.bytes.size()};
    alignas(cmsghdr) char control[256];
    msghdr m{};
    m.msg_name = &d.from;
    m.msg_namelen = sizeof d.from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &m, 0);
    if (n < 0) return std::nullopt;
    d.bytes.resize(std::size_t(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d.to = info.ipi_addr;
        }
    return d;
}

TEST(MulticastFanOut, OneDatagramToTheGroupReachesEveryJoinedTool) {
    freshProcess(true);
    enterFreshNetns();
    // Host 0 sends, hosts 1 and 2 run the other members' tools, host 3 is no member and only
    // listens to the group, so what it gets was sent to the group and not to a member.
    Lan lan(4);
    RemoteTool one(lan.ns(1), 1), two(lan.ns(2), 2);
    ASSERT_TRUE(one.joined());
    ASSERT_TRUE(two.joined());
    Fd listener;
    {
        InNamespace in(lan.ns(3));
        listener = udpSocket(kPort);
        int on = 1;
        ip_mreq request{};
        request.imr_multiaddr.s_addr = ipv4("225.0.0.64");
        request.imr_interface.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(setsockopt(listener.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
        ASSERT_EQ(
            setsockopt(listener.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0);
    }
    Tool sender(lan.ns(0));
    addThreeMembers(sender);
    sender.local(0);

    uint8_t payload[50];
    for (std::size_t i = 0; i < sizeof payload; ++i) payload[i] = uint8_t(i * 3);
    long before = udpSent(lan.ns(0));
    zefAppSendData(sender.app, -1, kPtAdpcm, payload, int(sizeof payload));
    EXPECT_EQ(udpSent(lan.ns(0)) - before, 1);

    for (RemoteTool* tool : {&one, &two}) {
        auto got = tool->handedOver();
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), kRtpHeaderSize + sizeof payload);
        EXPECT_EQ((*got)[1], kPtAdpcm);
        EXPECT_EQ(get32(&(*got)[8]), 0u);
        EXPECT_EQ(std::memcmp(got->data() + kRtpHeaderSize, payload, sizeof payload), 0);
    }
    auto heard = receiveAddressed(listener.get());
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(dotted(heard->to), "225.0.0.64");
    EXPECT_EQ(heard->from.sin_addr.s_addr, Lan::address(0));
    EXPECT_EQ(ntohs(heard->from.sin_port), kPort);
    EXPECT_EQ(heard->bytes.size(), kRtpHeaderSize + sizeof payload);
    // Loopback is off: the other hosts have it by now, the sender's own socket does not.
    EXPECT_FALSE(readable(sender.app->dataSocket, 200ms));
    EXPECT_EQ(one.finish(), 0);
    EXPECT_EQ(two.finish(), 0);
}

// ---------------------------------------------------------------------------------------------
// A repeated TAG_LOCAL_MEMBER runs the set-up again: the earlier group is left, the new one
// joined; the same group twice must not end the process.

TEST(MulticastRejoin, RepeatedLocalMemberMovesToTheNewSessionGroup) {
    struct Case {
        uint8_t first, second;
    };
    for (Case c : {Case{64, 64}, Case{64, 65}}) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        freshProcess(true);
        enterFreshNetns();
        Lan lan(1);
        auto r = runToEnd([&] {
            Tool tool(lan.ns(0));
            tool.add(0, Lan::address(0));
            tool.local(0, c.first);
            tool.local(0, c.second);
            std::string groups;
            {
                InNamespace in(lan.ns(0));
                groups = joined(sessionGroups());
            }
            std::printf("groups %s, sending to %s:%d, session %d\n", groups.c_str(),
                        dotted(tool.app->groupAddr.sin_addr).c_str(),
                        ntohs(tool.app->groupAddr.sin_port), tool.app->sessionId);
            std::string said = tool.detach();
            std::printf("detach said \"%s\"\n", said.c_str());
        });
        std::string group = "225.0.0." + std::to_string(c.second);
        EXPECT_EQ(r.status, kReachedEnd) << r.err;
        EXPECT_EQ(r.out, "groups " + group + ", sending to " + group + ":12567, session " +
                             std::to_string(c.second) + "\ndetach said \"\"\n");
        EXPECT_EQ(r.err, "");
    }
}

// ---------------------------------------------------------------------------------------------
// At quit the group is left only when the tool knows its handle. A duplicate of the data socket
// stays open across the detach, so a membership still listed afterwards was not dropped by the
// library (closing the socket alone would drop it).

TEST(MulticastQuit, LeavesTheGroupOnlyWhenTheHandleIsKnown) {
    struct Case {
        std::string name;
        std::optional<int> local;  // handle told by TAG_LOCAL_MEMBER; none: not told
        std::string heldAfterDetach;
    };
    const Case cases[] = {
        {"handle known", 3, ""},
        {"handle never told: never joined, no leave tried", std::nullopt, ""},
        // The engine tells -1 when its session has no local member: the set-up runs, the leave
        // at quit does not.
        {"handle told as -1", -1, "225.0.0.64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshProcess(true);
        enterFreshNetns();
        Lan lan(1);
        auto r = runToEnd([&] {
            Tool tool(lan.ns(0));
            tool.add(0, Lan::address(0));
            if (c.local) tool.local(*c.local);
            Fd keep(dup(tool.app->dataSocket));
            std::string said = tool.detach();
            InNamespace in(lan.ns(0));
            std::printf("detach said \"%s\", groups held \"%s\"\n", said.c_str(),
                        joined(sessionGroups()).c_str());
        });
        EXPECT_EQ(r.status, kReachedEnd) << r.err;
        EXPECT_EQ(r.out, "detach said \"\", groups held \"" + c.heldAfterDetach + "\"\n");
        EXPECT_EQ(r.err, "");
    }
}

// A tool that quit with handle -1 kept its group until its socket closed, without a leave. A tool
// attached later in the same process (detaching lets the process go on) must still be able to
// join when its handle arrives: there is no earlier membership of its socket to drop.
TEST(MulticastQuit, ToolAttachedAfterAQuitWithoutLeaveCanJoin) {
    freshProcess(true);
    enterFreshNetns();
    Lan lan(1);
    auto r = runToEnd([&] {
        {
            Tool first(lan.ns(0));
            first.add(0, Lan::address(0));
            first.local(-1);
        }
        Tool second(lan.ns(0));
        second.add(0, Lan::address(0));
        std::fflush(nullptr);
        second.local(0, kSession, false);
        std::string groups;
        {
            InNamespace in(lan.ns(0));
            groups = joined(sessionGroups());
        }
        std::printf("second tool holds \"%s\"\n", groups.c_str());
    });
    EXPECT_EQ(r.status, kReachedEnd) << r.out << r.err;
    EXPECT_EQ(r.out, "Supporting multicast\nsecond tool holds \"225.0.0.64\"\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
