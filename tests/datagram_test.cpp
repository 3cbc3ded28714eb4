// Media datagrams between tools on hosts of one Ethernet segment: which hosts a send reaches for
// each destination index, the RTP header it carries, the process-wide sequence counter, and which
// received datagrams zefAppGetData hands over, open or sealed under a session key. Each test runs
// in network namespaces of its own: hosts on a bridge, each tool fed its member table by a
// stand-in engine on its host.
#include <gtest/gtest.h>

#include <map>

#include "lib/application.h"
#include "lib/database.h"
#include "lib/multicast.h"
#include "lib/rtp.h"
#include "lib/seal.h"
#include "tests/harness.h"
#include "tests/tool_on_host.h"

using namespace harness;

namespace {

constexpr uint16_t kPort = 12567;
constexpr int kPtAdpcm = 13, kPtGsm = 14, kPtPcm = 15, kPtStop = 19;
constexpr uint32_t kNoHandle = 0xFFFFFFFF;  // the synchronisation source before the handle is known

// The library's process-wide state as a freshly started audio tool has it: unicast, no recorder,
// no group held, the sequence counter at 0.
void freshProcess() {
    multicast = 0;
    sequence = 0;
    database = 0;
    mcast = McastGroup{};
}

// A tool on one host, attached to a stand-in engine there.
class Tool : public ToolOnHost {
  public:
    explicit Tool(const std::string& ns) : ToolOnHost(ns, kPort) {}
    void local(int handle) {
        engine_->localMember(handle);
        handleOne();
    }
};

// Receives count datagrams from the sockets given per host; stops early when none comes for 5 s.
std::map<int, std::vector<Datagram>> collect(const std::map<int, int>& socketOfHost, long count) {
    std::vector<pollfd> fds;
    std::vector<int> hosts;
    for (auto [host, fd] : socketOfHost) {
        fds.push_back({fd, POLLIN, 0});
        hosts.push_back(host);
    }
    std::map<int, std::vector<Datagram>> got;
    for (long n = 0; n < count;) {
        if (poll(fds.data(), fds.size(), 5000) <= 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN)
                if (auto d = receiveDatagram(fds[i].fd, 0ms)) {
                    got[hosts[i]].push_back(std::move(*d));
                    ++n;
                }
    }
    return got;
}

// Hosts in the order of their datagrams, one entry per datagram.
std::vector<int> hostsOf(const std::map<int, std::vector<Datagram>>& got) {
    std::vector<int> hosts;
    for (const auto& [host, datagrams] : got) hosts.insert(hosts.end(), datagrams.size(), host);
    return hosts;
}

std::vector<uint8_t> payloadOf(std::size_t length, uint8_t seed) {
    std::vector<uint8_t> p(length);
    for (std::size_t i = 0; i < length; ++i) p[i] = uint8_t(seed + i * 7);
    return p;
}

// Checks one sent datagram: RTP version 2 with no flags, the payload type, the sequence number,
// the sender's handle as synchronisation source, the payload, and that it came from the sender's
// host at its data port.
void expectDatagram(const Datagram& d, int senderHost, int payloadType, uint16_t number,
                    uint32_t ssrc, const std::vector<uint8_t>& payload) {
    ASSERT_EQ(d.bytes.size(), kRtpHeaderSize + payload.size());
    EXPECT_EQ(d.bytes[0], 0x80);
    EXPECT_EQ(d.bytes[1], payloadType);
    EXPECT_EQ(get16(&d.bytes[2]), number);
    EXPECT_EQ(get32(&d.bytes[8]), ssrc);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), d.bytes.begin() + kRtpHeaderSize));
    EXPECT_EQ(d.from.sin_addr.s_addr, Lan::address(senderHost));
    EXPECT_EQ(ntohs(d.from.sin_port), kPort);
}

// ---------------------------------------------------------------------------------------------
// Destinations of a send, by index. Three hosts; the member mirror places handles on them, a
// plain socket listens at the data port of every host but the sender's, whose own tool's data
// socket would catch a datagram sent to itself.

struct Slot {
    int handle;
    int host;
};

struct RouteCase {
    std::string name;
    int senderHost;
    std::optional<int> local;  // handle told by TAG_LOCAL_MEMBER; none: not told yet
    std::vector<Slot> members;
    std::vector<int> deleted;  // handles removed again after being added: their records stay
    int index;
    std::vector<int> reached;  // hosts that get a datagram, one entry per datagram, ascending
};

void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

class DatagramRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(DatagramRouting, ReachesExactlyTheChosenMembersAtTheSendersDataPort) {
    const RouteCase& c = GetParam();
    freshProcess();
    enterFreshNetns();
    Lan lan(3);
    std::map<int, Fd> listeners;
    for (int k = 0; k < 3; ++k)
        if (k != c.senderHost) {
            InNamespace in(lan.ns(k));
            listeners[k] = udpSocket(kPort);
        }
    Tool tool(lan.ns(c.senderHost));
    for (Slot s : c.members) tool.add(s.handle, Lan::address(s.host));
    for (int h : c.deleted) tool.remove(h);
    if (c.local) tool.local(*c.local);

    std::map<int, int> sockets{{c.senderHost, tool.app->dataSocket}};
    for (const auto& [k, fd] : listeners) sockets[k] = fd.get();
    const auto payload = payloadOf(40, 3);
    long before = udpSent(lan.ns(c.senderHost));
    zefAppSendData(tool.app, c.index, kPtAdpcm, payload.data(), int(payload.size()));
    long sent = udpSent(lan.ns(c.senderHost)) - before;

    EXPECT_EQ(sent, long(c.reached.size()));
    auto got = collect(sockets, sent);
    EXPECT_EQ(hostsOf(got), c.reached);
    // One call is one datagram, the same for every destination: the first of the process.
    for (const auto& [host, datagrams] : got)
        for (const Datagram& d : datagrams) {
            SCOPED_TRACE("at host " + std::to_string(host));
            expectDatagram(d, c.senderHost, kPtAdpcm, 0, c.local ? uint32_t(*c.local) : kNoHandle,
                           payload);
        }
}

// Each row: name, the sender's host, its handle, members as {handle, host}, handles deleted
// again, the index, the hosts reached. The first rows put handles 0, 2, 5 on hosts 0, 1, 2 with
// the sender as handle 2 on host 1.
const RouteCase kRoutes[] = {
    {"AllOthersSkipsOwnHandle", 1, 2, {{0, 0}, {2, 1}, {5, 2}}, {}, -1, {0, 2}},
    {"AnyNegativeIndexMeansAll", 1, 2, {{0, 0}, {2, 1}, {5, 2}}, {}, -7, {0, 2}},
    {"AllOthersSkipsDeletedSlot", 0, 0, {{0, 0}, {1, 1}, {3, 2}}, {3}, -1, {1}},
    // Before TAG_LOCAL_MEMBER no slot is the sender's own: the one on its host gets a copy too.
    {"AllBeforeHandleKnownSkipsNone", 0, std::nullopt, {{0, 1}, {1, 2}, {2, 0}}, {}, -1, {0, 1, 2}},
    {"FirstOtherAfterOwnSlot0", 0, 0, {{0, 0}, {3, 1}, {4, 2}}, {}, 0, {1}},
    // Slot 0 once held host 2; its stale record must not be used.
    {"FirstOtherWithSlot0Empty", 0, 1, {{0, 2}, {1, 0}, {6, 1}}, {0}, 0, {1}},
    {"FirstOtherWithNoOther", 0, 0, {{0, 0}}, {}, 0, {}},
    {"MemberN", 0, 0, {{0, 0}, {3, 1}, {4, 2}}, {}, 4, {2}},
    {"MemberNInactive", 0, 0, {{0, 0}, {1, 1}, {2, 2}, {3, 1}}, {2}, 2, {}},
    {"MemberNNeverAdded", 0, 0, {{0, 0}, {1, 1}}, {}, 7, {}},
    {"MemberNIsSelf", 0, 3, {{0, 1}, {3, 0}}, {}, 3, {}},
    {"IndexPastTable20", 0, 0, {{0, 0}, {1, 1}, {2, 2}}, {}, 20, {}},
    {"IndexPastTable1000", 0, 0, {{0, 0}, {1, 1}, {2, 2}}, {}, 1000, {}},
};

INSTANTIATE_TEST_SUITE_P(DatagramIndex, DatagramRouting, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Sequence numbers: one per call, whatever the payload type or destination, wrapping at 16 bits.

TEST(DatagramSequence, NumbersEverySendFromZeroAndWraps) {
    freshProcess();
    enterFreshNetns();
    Lan lan(3);
    std::map<int, Fd> listeners;
    for (int k : {1, 2}) {
        InNamespace in(lan.ns(k));
        listeners[k] = udpSocket(kPort);
    }
    Tool tool(lan.ns(0));
    for (int h = 0; h < 3; ++h) tool.add(h, Lan::address(h));
    tool.local(0);
    const std::map<int, int> sockets{
        {0, tool.app->dataSocket}, {1, listeners[1].get()}, {2, listeners[2].get()}};

    struct Step {
        std::optional<uint32_t> counter;  // value the counter is set to before the send
        int index;
        int payloadType;
        std::size_t payloadLength;
        std::vector<int> reached;
        uint16_t number;
    };
    const Step steps[] = {
        {std::nullopt, 1, kPtAdpcm, 30, {1}, 0},
        {std::nullopt, -1, kPtPcm, 30, {1, 2}, 1},
        {std::nullopt, 2, kPtGsm, 33, {2}, 2},
        // PT_STOP: the header alone, exactly 12 bytes.
        {std::nullopt, 0, kPtStop, 0, {1}, 3},
        {65535u, -1, kPtAdpcm, 30, {1, 2}, 65535},
        {std::nullopt, 1, kPtStop, 0, {1}, 0},
        {std::nullopt, 2, kPtAdpcm, 30, {2}, 1},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        if (s.counter) sequence = *s.counter;
        const auto payload = payloadOf(s.payloadLength, uint8_t(i));
        long before = udpSent(lan.ns(0));
        zefAppSendData(tool.app, s.index, s.payloadType, payload.data(), int(payload.size()));
        long sent = udpSent(lan.ns(0)) - before;
        EXPECT_EQ(sent, long(s.reached.size()));
        auto got = collect(sockets, sent);
        EXPECT_EQ(hostsOf(got), s.reached);
        for (const auto& [host, datagrams] : got)
            for (const Datagram& d : datagrams)
                expectDatagram(d, 0, s.payloadType, s.number, 0, payload);
    }
}

// ---------------------------------------------------------------------------------------------
// The receive path. Host 0's tool is member 0; member 1 is on host 1, member 2 on host 2; handle
// 4 was host 1's and has been deleted; host 3 is on the segment but in no member record.

class DatagramReceive : public ::testing::Test {
  protected:
    void SetUp() override {
        freshProcess();
        enterFreshNetns();
        lan.emplace(4);
        tool.emplace(lan->ns(0));
        tool->add(0, Lan::address(0));
        tool->add(1, Lan::address(1));
        tool->add(2, Lan::address(2));
        tool->add(4, Lan::address(1));
        tool->remove(4);
        tool->local(0);
        for (int k = 0; k < 4; ++k) {
            InNamespace in(lan->ns(k));
            senders[k].reset(socket(AF_INET, SOCK_DGRAM, 0));
        }
    }

    // Sends a datagram from host k to the tool's data port and waits until it can be read.
    void sendFrom(int k, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(sendDatagram(senders[k].get(), Lan::address(0), kPort, bytes));
        ASSERT_TRUE(readable(tool->app->dataSocket, 5s));
    }

    // A datagram as a peer's tool sends it: header naming ssrc, then a payload, length bytes in
    // all (a shorter length cuts the header).
    static std::vector<uint8_t> datagram(uint32_t ssrc, std::size_t length) {
        std::vector<uint8_t> b = payloadOf(std::max(length, kRtpHeaderSize), 11);
        b[0] = 0x80;
        b[1] = kPtAdpcm;
        put16(&b[2], 7);
        put32(&b[4], getTimeStamp());
        put32(&b[8], ssrc);
        b.resize(length);
        return b;
    }

    std::optional<Lan> lan;
    std::optional<Tool> tool;
    Fd senders[4];
};

TEST_F(DatagramReceive, HandsOverOnlyDatagramsFromTheHostOfTheActiveMemberNamed) {
    struct Case {
        std::string name;
        int fromHost;
        uint32_t ssrc;
        std::size_t length;
        int handed;  // length zefAppGetData returns; 0: dropped
    };
    const Case cases[] = {
        {"member 1 from its host", 1, 1, 40, 40},
        {"member 2 from its host", 2, 2, 300, 300},
        {"the header alone", 1, 1, 12, 12},
        {"65000 bytes are cut to 60000", 1, 1, 65000, 60000},
        {"host 1 using member 2's name", 1, 2, 40, 0},
        {"host 1 using the receiver's own name", 1, 0, 40, 0},
        {"the receiver's host using member 1's name", 0, 1, 40, 0},
        {"a host in no member record using member 1's name", 3, 1, 40, 0},
        {"deleted member 4, record still naming host 1", 1, 4, 40, 0},
        {"handle never added", 1, 7, 40, 0},
        {"handle 20", 1, 20, 40, 0},
        {"handle 1 with high bytes set", 1, 0x01000001, 40, 0},
        {"no handle (0xFFFFFFFF)", 1, kNoHandle, 40, 0},
        {"11 bytes, header cut", 1, 1, 11, 0},
        {"empty datagram", 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = datagram(c.ssrc, c.length);
        sendFrom(c.fromHost, bytes);
        auto out = std::make_unique<uint8_t[]>(1);
        const uint8_t* untouched = out.get();
        int n = zefAppGetData(tool->app, readySet(tool->app), out);
        EXPECT_EQ(n, c.handed);
        if (c.handed > 0) {
            ASSERT_NE(out.get(), untouched);
            EXPECT_EQ(std::memcmp(out.get(), bytes.data(), std::size_t(c.handed)), 0);
        } else {
            EXPECT_EQ(out.get(), untouched);
        }
    }
    // Every datagram was taken off the socket, dropped or not.
    EXPECT_FALSE(readable(tool->app->dataSocket, 0ms));
}

TEST_F(DatagramReceive, SetWithoutTheDataSocketReadsNothing) {
    const auto bytes = datagram(1, 40);
    sendFrom(1, bytes);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(tool->app->engineSocket, &set);
    auto out = std::make_unique<uint8_t[]>(1);
    const uint8_t* untouched = out.get();
    EXPECT_EQ(zefAppGetData(tool->app, set, out), 0);
    EXPECT_EQ(out.get(), untouched);
    // The datagram is still there for the next call with the data socket marked.
    ASSERT_TRUE(readable(tool->app->dataSocket, 0ms));
    EXPECT_EQ(zefAppGetData(tool->app, readySet(tool->app), out), 40);
    EXPECT_EQ(std::memcmp(out.get(), bytes.data(), bytes.size()), 0);
}

// A tool of a sealed session seals what it sends, and hands over only what opens under its key,
// from the host of the member named, and was not taken before; what it hands over is the header
// and the payload in the clear.
TEST_F(DatagramReceive, ASealedSessionHandsOverOnlyWhatOpensOnce) {
    seal::Key key, stranger;
    key.bytes.fill(0x42);
    stranger.bytes.fill(0x24);
    tool->app->key = key;
    auto sealedBy = [](const seal::Key& k, const std::vector<uint8_t>& plain) {
        return seal::sealDatagram(k, std::span(plain).first(kRtpHeaderSize),
                                  std::span(plain).subspan(kRtpHeaderSize), Lan::address(1));
    };
    const auto plain = datagram(1, 40);
    const auto sealed = sealedBy(key, plain);
    auto altered = sealed;
    altered[20] ^= 0x01;
    auto later = datagram(1, 40);
    put16(&later[2], 8);
    auto farBehind = datagram(1, 40);
    put16(&farBehind[2], 9);
    put32(&farBehind[4], get32(&plain[4]) - uint32_t(seal::kReplayAgeMs) - 1000);
    struct Case {
        std::string name;
        int fromHost;
        std::vector<uint8_t> bytes;
        const std::vector<uint8_t>* handed;  // the plain datagram handed over; null: dropped
    };
    const Case cases[] = {
        {"plain, of an open session", 1, plain, nullptr},
        {"sealed under another key", 1, sealedBy(stranger, plain), nullptr},
        {"altered in one byte", 1, altered, nullptr},
        {"sealed, in member 1's name from host 2", 2, sealed, nullptr},
        {"sealed, from member 1's host", 1, sealed, &plain},
        {"the same again", 1, sealed, nullptr},
        {"sealed again with another nonce", 1, sealedBy(key, plain), nullptr},
        {"the next one", 1, sealedBy(key, later), &later},
        {"far behind the stream", 1, sealedBy(key, farBehind), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sendFrom(c.fromHost, c.bytes);
        auto out = std::make_unique<uint8_t[]>(1);
        int n = zefAppGetData(tool->app, readySet(tool->app), out);
        if (!c.handed) {
            EXPECT_EQ(n, 0);
            continue;
        }
        ASSERT_EQ(n, int(c.handed->size()));
        EXPECT_EQ(std::memcmp(out.get(), c.handed->data(), c.handed->size()), 0);
    }

    // What it sends opens under the key to the header and payload it was given.
    Fd peer;
    {
        InNamespace in(lan->ns(1));
        peer = udpSocket(kPort);
    }
    const auto payload = payloadOf(165, 3);
    zefAppSendData(tool->app, 1, kPtGsm, payload.data(), int(payload.size()));
    auto d = receiveDatagram(peer.get(), 5s);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->bytes.size(), kRtpHeaderSize + payload.size() + seal::kOverhead);
    // Sealed for this host's address: from another, it would not open.
    EXPECT_FALSE(seal::openDatagram(key, d->bytes, kRtpHeaderSize, Lan::address(1)));
    auto opened = seal::openDatagram(key, d->bytes, kRtpHeaderSize, Lan::address(0));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::vector<uint8_t>(opened->begin() + long(kRtpHeaderSize), opened->end()), payload);
    EXPECT_EQ((*opened)[1], kPtGsm);
    EXPECT_EQ(get32(&(*opened)[8]), 0u);
}

// What a member sent, sent again once it has left: from the host given its handle it does not
// open (it was sealed for the departed member's address), and from the departed member's own
// host, back in the session, it is a replay: the record of what a host sent lasts the session.
TEST_F(DatagramReceive, ASealedSessionsDepartedMemberCannotBeReplayed) {
    seal::Key key;
    key.bytes.fill(0x42);
    tool->app->key = key;
    auto sealedFor = [&](uint32_t sender, const std::vector<uint8_t>& plain) {
        return seal::sealDatagram(key, std::span(plain).first(kRtpHeaderSize),
                                  std::span(plain).subspan(kRtpHeaderSize), sender);
    };
    auto take = [&](int fromHost, const std::vector<uint8_t>& bytes) {
        sendFrom(fromHost, bytes);
        auto out = std::make_unique<uint8_t[]>(1);
        return zefAppGetData(tool->app, readySet(tool->app), out);
    };
    const auto plain = datagram(1, 40);
    const auto sealed = sealedFor(Lan::address(1), plain);
    ASSERT_EQ(take(1, sealed), 40);
    // Member 1 leaves; host 3 joins and is given handle 1.
    tool->remove(1);
    tool->add(1, Lan::address(3));
    EXPECT_EQ(take(3, sealed), 0);
    auto own = datagram(1, 40);
    put16(&own[2], 8);
    EXPECT_EQ(take(3, sealedFor(Lan::address(3), own)), 40);  // host 3's own is taken
    // Host 3 leaves, host 1 comes back as member 1: its old datagram stays taken.
    tool->remove(1);
    tool->add(1, Lan::address(1));
    EXPECT_EQ(take(1, sealed), 0);
    auto next = datagram(1, 40);
    put16(&next[2], 9);
    EXPECT_EQ(take(1, sealedFor(Lan::address(1), next)), 40);
}

}  // namespace
