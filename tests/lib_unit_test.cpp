// The client library without a network: RTP framing, the clock and the sequence counter, and the
// control-message handling of a ZefApp record built by hand, whose engine connection and data
// socket are socket pairs that the tests write and read at the far end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lib/application.h"
#include "lib/common.h"
#include "lib/host.h"
#include "lib/multicast.h"
#include "lib/rtp.h"
#include "tests/allocation_probe.h"
#include "tests/exit_guard.h"
#include "tests/harness.h"

namespace {

using harness::Fd;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// RTP header

std::array<uint8_t, kRtpHeaderSize> filled(int payloadType) {
    // Filling with 0xAB first makes any byte that RTPfillHeader leaves alone show up as 0xAB.
    // Callers use that to check that the synchronisation source bytes are not written.
    std::array<uint8_t, kRtpHeaderSize> b;
    b.fill(0xAB);
    RTPfillHeader(b.data(), payloadType);
    return b;
}

// True when the clock value v was taken between the readings before and after (modulo 2^32).
bool clockBetween(uint32_t v, uint32_t before, uint32_t after) {
    // The differences are unsigned, so a window that crosses the 32-bit wrap still works. For
    // example, with before 0xFFFFFFFE, after 10 and v 5, v - before is 7 and after - before is 12,
    // so the result is true.
    return uint32_t(v - before) <= uint32_t(after - before);
}

// Each case sets the shared counter, reads the clock on both sides of the fill, and checks the
// bytes. Byte 1 is the payload type masked to 7 bits: 128 gives 0, 200 gives 72 and 255 gives 127.
TEST(RtpHeader, FillWritesVersionTypeSequenceAndClock) {
    struct Case {
        int payloadType;
        uint8_t byte1;
    };
    // The audio types, PT_STOP, the ends of the 7-bit range and types that need masking.
    const Case cases[] = {{13, 13},   {14, 14}, {15, 15},  {19, 19},  {0, 0},
                          {127, 127}, {128, 0}, {200, 72}, {255, 127}};
    for (const Case& c : cases) {
        SCOPED_TRACE("payload type " + std::to_string(c.payloadType));
        // The counter is global and shared by every test in the process, so each case sets it
        // before filling. 0x1234 must come out as bytes 0x12, 0x34 in network order, and the
        // counter must then read 0x1235.
        sequence = 0x1234;
        uint32_t before = getTimeStamp();
        auto b = filled(c.payloadType);
        uint32_t after = getTimeStamp();
        EXPECT_EQ(b[0], 0x80);
        EXPECT_EQ(b[1], c.byte1);
        EXPECT_EQ(b[2], 0x12);
        EXPECT_EQ(b[3], 0x34);
        EXPECT_TRUE(clockBetween(get32(&b[4]), before, after))
            << get32(&b[4]) << " not in " << before << ".." << after;
        // Only bytes 0 to 7 belong to the fill. The remaining bytes keep the 0xAB pattern, so any
        // write to them fails here.
        for (std::size_t i = 8; i < kRtpHeaderSize; ++i)
            EXPECT_EQ(b[i], 0xAB) << "synchronisation source byte " << i << " was written";
        EXPECT_EQ(sequence.load(), 0x1235u);
    }
}

// Each case gives raw header bytes and the field values parseRtpHeader must split them into. For
// example, byte 0x65 is version 1 in the top two bits, then padding set, extension clear, and 5
// contributing sources in the low four bits. Byte 0x80 is the marker with payload type 0.
TEST(RtpHeader, ParseReadsEveryField) {
    struct Case {
        const char* what;
        std::array<uint8_t, kRtpHeaderSize> bytes;
        RtpHeader expected;
    };
    const Case cases[] = {
        {"PT_STOP of handle 3",
         {0x80, 19, 0x00, 0x07, 0x5C, 0xE5, 0xF1, 0x48, 0, 0, 0, 3},
         {2, false, false, 0, false, 19, 7, 0x5CE5F148, 3}},
        {"every flag and field at its maximum",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {3, true, true, 15, true, 127, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"version 1, padding, contributing sources 5, marker, type 0",
         {0x65, 0x80, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0x10, 0x20, 0x30, 0x40},
         {1, true, false, 5, true, 0, 0xABCD, 0x01020304, 0x10203040}},
        {"extension only",
         {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, false, true, 0, false, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtpHeader h = parseRtpHeader(c.bytes);
        EXPECT_EQ(h.version, c.expected.version);
        EXPECT_EQ(h.padding, c.expected.padding);
        EXPECT_EQ(h.extension, c.expected.extension);
        EXPECT_EQ(h.csrcCount, c.expected.csrcCount);
        EXPECT_EQ(h.marker, c.expected.marker);
        EXPECT_EQ(h.payloadType, c.expected.payloadType);
        EXPECT_EQ(h.sequenceNumber, c.expected.sequenceNumber);
        EXPECT_EQ(h.timestamp, c.expected.timestamp);
        EXPECT_EQ(h.ssrc, c.expected.ssrc);
    }
}

TEST(RtpHeader, FilledHeaderParsesBack) {
    // The counter starts above 16 bits, so the parsed sequence number must be the low half,
    // 0xFFFE, while the counter itself keeps counting.
    sequence = 0x0002FFFE;  // only the low 16 bits travel
    auto b = filled(15);
    put32(&b[8], 0xFFFFFFFF);  // no local handle yet
    RtpHeader h = parseRtpHeader(b);
    // The parse must agree with the fill on every field. This ties the two functions to one byte
    // layout.
    EXPECT_EQ(h.version, kRtpVersion);
    EXPECT_FALSE(h.padding);
    EXPECT_FALSE(h.extension);
    EXPECT_EQ(h.csrcCount, 0);
    EXPECT_FALSE(h.marker);
    EXPECT_EQ(h.payloadType, 15);
    EXPECT_EQ(h.sequenceNumber, 0xFFFE);
    EXPECT_EQ(h.timestamp, get32(&b[4]));
    EXPECT_EQ(h.ssrc, 0xFFFFFFFFu);
}

TEST(RtpClock, TimeStampIsMillisecondsPlusOffsetModulo32Bits) {
    struct Case {
        int64_t seconds, microseconds;
        uint32_t expected;
    };
    const Case cases[] = {
        {1000, 500000, 1559573884u},
        {0, 0, kClockOffset},
        {0, 999, kClockOffset},  // microseconds are cut to whole milliseconds
        {0, 1000, kClockOffset + 1},
        {1700000000, 0, 751524168u},
        // 2736393.912 s is exactly 2^32 - kClockOffset milliseconds: the clock wraps to 0.
        {2736393, 911999, 0xFFFFFFFFu},
        {2736393, 912000, 0u},
        {2736393, 913000, 1u},
    };
    // Each case maps seconds and microseconds through timeStampAt to an exact 32-bit value. The
    // cases cover truncation to whole milliseconds and the wrap from 0xFFFFFFFF to 0 one
    // millisecond later.
    for (const Case& c : cases)
        EXPECT_EQ(timeStampAt(c.seconds, c.microseconds), c.expected)
            << c.seconds << " s " << c.microseconds << " us";
}

// getTimeStamp is checked against timeStampAt applied to wall-clock readings taken just before and
// just after it. That shows it uses the same clock and the same conversion.
TEST(RtpClock, TimeStampFollowsWallClock) {
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    uint32_t now = getTimeStamp();
    gettimeofday(&after, nullptr);
    EXPECT_TRUE(clockBetween(now, timeStampAt(before.tv_sec, before.tv_usec),
                             timeStampAt(after.tv_sec, after.tv_usec)));
}

// Fills n headers and collects the sequence number from bytes 2 and 3. The payload type alternates
// between 14 and 19, so the counter is seen to advance the same way for any type.
std::vector<uint16_t> nextNumbers(int n) {
    std::vector<uint16_t> got;
    for (int i = 0; i < n; ++i) got.push_back(get16(&filled(i % 2 ? 14 : 19)[2]));
    return got;
}

// Each case starts the global counter at a value and checks both the 16-bit numbers written and
// the counter left afterwards. From 65535 the numbers run 65535, 0, 1 while the counter reaches
// 65538.
TEST(RtpSequence, NumbersCountUpAndWrapAfter65535) {
    struct Case {
        uint32_t start;
        std::vector<uint16_t> numbers;
        uint32_t counterAfter;
    };
    const Case cases[] = {
        {0, {0, 1, 2}, 3},
        {65535, {65535, 0, 1}, 65538},
        {0xFFFFFFFF, {65535, 0}, 1},  // the 32-bit counter itself wraps too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("counter from " + std::to_string(c.start));
        sequence = c.start;
        EXPECT_EQ(nextNumbers(int(c.numbers.size())), c.numbers);
        EXPECT_EQ(sequence.load(), c.counterAfter);
    }
}

// Two threads fill headers at once from a zeroed counter. 2 × 30000 = 60000 is below 65536, so no
// 16-bit number may repeat, and the sorted union must be exactly 0..59999.
TEST(RtpSequence, ConcurrentFillsTakeDistinctNumbers) {
    // Fewer fills than 65536 in all, so every number must be taken exactly once.
    constexpr int kPerThread = 30000;
    sequence = 0;
    std::vector<uint16_t> a, b;
    // The vector is reserved up front so the loop mostly does header fills, which gives the two
    // threads more chance to interleave on the counter.
    auto fill = [](std::vector<uint16_t>& out) {
        out.reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) out.push_back(get16(&filled(14)[2]));
    };
    std::thread one(fill, std::ref(a)), two(fill, std::ref(b));
    one.join();
    two.join();
    // The counter must equal the total number of fills. A lost increment would leave it below
    // 60000.
    EXPECT_EQ(sequence.load(), uint32_t(2 * kPerThread));
    std::vector<uint16_t> all(a);
    all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    std::vector<uint16_t> expected(2 * kPerThread);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = uint16_t(i);
    // A number taken twice would leave the sorted list with a duplicate, so it could not equal the
    // 0..59999 sequence.
    EXPECT_TRUE(all == expected) << "some sequence number was taken twice";
}

// ---------------------------------------------------------------------------------------------
// A record built by hand: the engine connection is a stream socket pair, the data socket a
// datagram socket pair; the tests play the engine and the peers at the far ends.

using harness::handleBytes;
using harness::memberBytes;

// An AppDataRecord: 14-byte head, the data, one trailing byte.
std::vector<uint8_t> appDataBytes(uint8_t sender, int16_t kind, const std::vector<uint8_t>& data) {
    // The buffer is appdata::kOverhead bytes plus the data and starts zeroed. Every byte that is
    // not set here, including the trailing one, stays 0.
    std::vector<uint8_t> b(appdata::kOverhead + data.size(), 0);
    b[appdata::kSenderHandle] = sender;
    put32(&b[appdata::kDestination], 0xFFFFFFFF);
    put32(&b[appdata::kAppPort], 12567);
    put16(&b[appdata::kDataType], uint16_t(kind));
    // The data is placed at appdata::kData, after the head fields. The destination is always
    // 0xFFFFFFFF and the application port is 12567, the same port SetUp gives the record.
    std::copy(data.begin(), data.end(), b.begin() + appdata::kData);
    return b;
}

// Every field except the tag keeps its default. packHeader callers then set only the length.
ControlHeader headerWithTag(uint8_t tag) {
    ControlHeader h;
    h.tag = tag;
    return h;
}

// Everything the dispatch may change, for before/after comparisons.
struct Mirror {
    // Holds packMember bytes for each of the kMaxMembers slots, so a change to any record field
    // shows up as a byte difference, including fields of inactive slots.
    std::vector<std::array<uint8_t, kMemberRecordSize>> members;
    std::vector<int32_t> active;
    int32_t numMembers = 0;
    int32_t localHandle = 0;
    int32_t sessionId = 0;
    // The defaulted comparison compares every field. One EXPECT_EQ therefore checks the records,
    // the flags, the member count, the local handle and the session at once.
    bool operator==(const Mirror&) const = default;
};

// Each test gets a new ZefApp whose two sockets are connected to ends the test holds. engine_
// plays the engine on the stream pair and peer_ plays a peer on the datagram pair, so a test can
// feed messages and inspect what the library sends.
class HandBuiltApp : public testing::Test {
  protected:
    void SetUp() override {
        multicast = 0;  // LOCAL_MEMBER would otherwise join a group on the data socket
        int e[2], d[2];
        // The engine connection is a stream, so message boundaries come only from the header
        // length. The data socket uses datagrams, so each send arrives as one unit.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, e), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, d), 0);
        app_ = new ZefApp;
        app_->port = 12567;
        app_->engineSocket = e[0];
        // The far ends go into Fd holders. Tests call reset() on engine_ to make the engine close
        // its side.
        engine_.reset(e[1]);
        app_->dataSocket = d[0];
        peer_.reset(d[1]);
    }
    void TearDown() override {
        // app_ may still be null if an ASSERT in SetUp failed before the record was made. The
        // check avoids calling appQuit then.
        if (app_) appQuit(app_);
    }

    // Dispatches a payload held in a buffer of exactly its size, so that a read beyond it is an
    // error the address sanitizer reports.
    void dispatch(uint8_t tag, const std::vector<uint8_t>& payload, uint8_t sessionId = 0) {
        // With an empty payload, exact stays null and the dispatch receives a null pointer with
        // length 0. The malformed-message cases rely on that.
        std::unique_ptr<uint8_t[]> exact;
        if (!payload.empty()) {
            exact = std::make_unique<uint8_t[]>(payload.size());
            std::copy(payload.begin(), payload.end(), exact.get());
        }
        // The length goes through int, and the session byte is passed as the message's session
        // identifier.
        appProcessMessage(app_, sessionId, tag, exact.get(), int(payload.size()));
    }

    // Dispatch with standard error captured; returns what was printed.
    std::string dispatchReporting(uint8_t tag, const std::vector<uint8_t>& payload,
                                  uint8_t sessionId = 0) {
        testing::internal::CaptureStderr();
        dispatch(tag, payload, sessionId);
        return testing::internal::GetCapturedStderr();
    }

    // Reads each slot's record and active flag, then the count and local handle through the public
    // getters, so the snapshot reflects what a caller of the library would see.
    Mirror mirror() const {
        Mirror m;
        for (int h = 0; h < kMaxMembers; ++h) {
            m.members.push_back(packMember(app_->members[h]));
            m.active.push_back(app_->active[h].load());
        }
        m.numMembers = zefAppGetNumMembers(app_);
        m.localHandle = zefAppGetLocalHandle(app_);
        m.sessionId = app_->sessionId;
        return m;
    }

    // Registers all five callbacks; each call is logged as text.
    void logCallbacks() {
        // Each lambda captures this and appends to log_. The order of entries is the order in
        // which dispatch called the callbacks.
        zefAppAddCallback(app_, APP_CB_ADD_MEMBER, AppMemberNotice([this](int h) {
                              log_.push_back("add " + std::to_string(h));
                          }));
        zefAppAddCallback(app_, APP_CB_DELETE_MEMBER, AppMemberNotice([this](int h) {
                              log_.push_back("delete " + std::to_string(h));
                          }));
        zefAppAddCallback(app_, APP_CB_LOCAL_MEMBER, AppNotice([this] {
                              // The text is built from the record inside the callback, so an entry
                              // shows the handle and session the callback saw, not the values
                              // passed in.
                              log_.push_back("local " + std::to_string(zefAppGetLocalHandle(app_)) +
                                             " session " + std::to_string(app_->sessionId));
                          }));
        zefAppAddCallback(app_, APP_CB_QUIT, AppNotice([this] { log_.push_back("quit"); }));
        zefAppAddCallback(
            app_, APP_CB_PRIORITY_DATA,
            AppDataNotice([this](int16_t kind, uint8_t sender, const uint8_t* data, int length) {
                // The length is clamped at 0 before it becomes a size. A negative length then logs
                // empty data instead of converting to a huge size_t.
                log_.push_back("priority " + std::to_string(kind) + " from " +
                               std::to_string(sender) + ": " +
                               std::string(reinterpret_cast<const char*>(data),
                                           std::size_t(std::max(length, 0))));
            }));
    }

    // Writes raw bytes as the engine.
    void engineWrites(const std::vector<uint8_t>& bytes) {
        // An empty write is skipped, so a case with no bytes only closes or waits. ASSERT_EQ in a
        // void helper returns only from this helper, not from the test.
        if (bytes.empty()) return;
        ASSERT_EQ(writeAll(engine_.get(), bytes.data(), int(bytes.size())), 1);
    }
    // Goes through the library's own sendControlMessage, so the framing matches what the reader
    // expects. The session byte goes into the header.
    void engineSends(uint8_t tag, const std::vector<uint8_t>& payload, uint8_t sessionId = 0) {
        ControlHeader h;
        h.tag = tag;
        h.sessionId = sessionId;
        sendControlMessage(engine_.get(), h, payload.data(), int(payload.size()));
    }

    // The set is zeroed first, so only the listed descriptors are marked.
    fd_set marked(std::initializer_list<int> fds) const {
        fd_set set;
        FD_ZERO(&set);
        for (int fd : fds) FD_SET(fd, &set);
        return set;
    }
    // One round of the tool's loop for the engine socket, standard error captured.
    std::string processReporting(int& result) {
        // Only the engine socket is marked, as the tool's loop would mark it after select reports
        // it readable. A call with nothing queued would block or time out, so tests call this only
        // when data or a close is on its way.
        fd_set set = marked({app_->engineSocket});
        testing::internal::CaptureStderr();
        result = zefAppProcessIncoming(app_, set);
        return testing::internal::GetCapturedStderr();
    }

    // Bytes waiting on fd, without taking them.
    static ssize_t pending(int fd) {
        uint8_t b[512];
        // MSG_PEEK leaves the bytes queued and MSG_DONTWAIT makes an empty socket return -1 at
        // once. Tests read -1 as nothing left, and a positive count as bytes not taken. At most
        // 512 bytes are counted.
        return recv(fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
    }

    ZefApp* app_ = nullptr;
    Fd engine_, peer_;
    std::vector<std::string> log_;
};

// ---------------------------------------------------------------------------------------------
// Dispatch of the messages the engine sends

using ControlDispatch = HandBuiltApp;

// A new record has every active flag clear, a count of 0, and -1 as the local handle, meaning no
// local member yet.
TEST_F(ControlDispatch, FreshRecordKnowsNoMemberAndNoLocalHandle) {
    Mirror m = mirror();
    EXPECT_EQ(m.active, std::vector<int32_t>(kMaxMembers, 0));
    EXPECT_EQ(m.numMembers, 0);
    EXPECT_EQ(m.localHandle, -1);
}

// The second ADD for slot 2 overwrites the name and address in place. The count still rises for
// each message, so it reaches 2 while only one slot is active. Both ADDs call the add callback.
TEST_F(ControlDispatch, RepeatedAddReplacesRecordAndCountsTwice) {
    logCallbacks();
    auto first = memberBytes(2, "alice", harness::ipv4("10.1.2.3"));
    auto second = memberBytes(2, "bob", harness::ipv4("10.4.5.6"));
    EXPECT_EQ(dispatchReporting(TAG_ADD_MEMBER, first), "");
    EXPECT_EQ(dispatchReporting(TAG_ADD_MEMBER, second), "");

    EXPECT_EQ(app_->active[2].load(), 1);
    EXPECT_EQ(app_->members[2].handle, 2);
    EXPECT_STREQ(app_->members[2].userName, "bob");
    EXPECT_EQ(app_->members[2].hostAddress, harness::ipv4("10.4.5.6"));
    EXPECT_EQ(zefAppGetNumMembers(app_), 2);
    EXPECT_EQ(log_, (std::vector<std::string>{"add 2", "add 2"}));
    for (int h = 0; h < kMaxMembers; ++h) {
        if (h != 2) {
            EXPECT_EQ(app_->active[h].load(), 0) << "slot " << h;
        }
    }
}

// Each DELETE lowers the count whether or not the slot was active. After one ADD (count 1),
// deleting 7 gives 0, deleting 4 gives -1, and deleting 0 and 19 gives -3. Every in-range DELETE
// calls the delete callback.
TEST_F(ControlDispatch, DeleteClearsFlagKeepsRecordAndCountsDown) {
    dispatch(TAG_ADD_MEMBER, memberBytes(4, "carol", harness::ipv4("10.0.0.4")));
    logCallbacks();

    // A handle never added: the flag stays clear and the count still goes down.
    EXPECT_EQ(dispatchReporting(TAG_DELETE_MEMBER, handleBytes(7)), "");
    EXPECT_EQ(app_->active[7].load(), 0);
    EXPECT_EQ(zefAppGetNumMembers(app_), 0);

    // A present member: the flag is cleared, the record is left as it was.
    auto recordBefore = packMember(app_->members[4]);
    EXPECT_EQ(dispatchReporting(TAG_DELETE_MEMBER, handleBytes(4)), "");
    EXPECT_EQ(app_->active[4].load(), 0);
    // Only the flag changes. The record bytes stay the same, so a later reader of members[4] still
    // sees the old name and address.
    EXPECT_EQ(packMember(app_->members[4]), recordBefore);
    EXPECT_EQ(zefAppGetNumMembers(app_), -1);

    // The ends of the handle range.
    dispatch(TAG_DELETE_MEMBER, handleBytes(0));
    dispatch(TAG_DELETE_MEMBER, handleBytes(kMaxMembers - 1));
    EXPECT_EQ(zefAppGetNumMembers(app_), -3);
    EXPECT_EQ(log_, (std::vector<std::string>{"delete 7", "delete 4", "delete 0", "delete 19"}));
}

// Each LOCAL message sets the local handle from the payload and the session from the header, then
// calls the callback. -1 is accepted as a valid handle here, unlike in DELETE.
TEST_F(ControlDispatch, LocalMemberStoresHandleAndSessionBeforeCallback) {
    logCallbacks();
    EXPECT_EQ(dispatchReporting(TAG_LOCAL_MEMBER, handleBytes(3), 64), "");
    EXPECT_EQ(zefAppGetLocalHandle(app_), 3);
    EXPECT_EQ(app_->sessionId, 64);

    EXPECT_EQ(dispatchReporting(TAG_LOCAL_MEMBER, handleBytes(19), 255), "");
    EXPECT_EQ(zefAppGetLocalHandle(app_), 19);
    EXPECT_EQ(app_->sessionId, 255);

    // -1: the session has no local member any more.
    EXPECT_EQ(dispatchReporting(TAG_LOCAL_MEMBER, handleBytes(-1), 7), "");
    EXPECT_EQ(zefAppGetLocalHandle(app_), -1);
    EXPECT_EQ(app_->sessionId, 7);

    // The callback saw each handle and session already stored.
    EXPECT_EQ(log_, (std::vector<std::string>{"local 3 session 64", "local 19 session 255",
                                              "local -1 session 7"}));
}

// A member and a local handle are set up first, so that if an unknown tag were handled as ADD or
// LOCAL, the mirror would change. Each tag must print the wrong-tag line and leave the mirror and
// the log unchanged.
TEST_F(ControlDispatch, UnknownTagIsReportedAndChangesNothing) {
    dispatch(TAG_ADD_MEMBER, memberBytes(1, "dave", harness::ipv4("10.0.0.1")));
    dispatch(TAG_LOCAL_MEMBER, handleBytes(1), 9);
    logCallbacks();
    const Mirror before = mirror();
    // A member record as payload, so that a tag taken for another would show in the mirror.
    const auto payload = memberBytes(5, "eve", harness::ipv4("10.0.0.5"));
    // The list includes the tags for messages the library sends to the engine, TAG_APP_ATTACH and
    // TAG_APP_PRIORITY_DATA. These are expected to be rejected as unknown when they arrive from
    // the engine.
    for (uint8_t tag : {uint8_t(20), uint8_t(0), uint8_t(16), uint8_t(TAG_APP_ATTACH),
                        uint8_t(TAG_APP_PRIORITY_DATA), uint8_t(255)}) {
        SCOPED_TRACE("tag " + std::to_string(tag));
        EXPECT_EQ(dispatchReporting(tag, payload, 33),
                  "Application: wrong message tag " + std::to_string(tag) + "\n");
        EXPECT_EQ(mirror(), before);
    }
    EXPECT_EQ(log_, std::vector<std::string>{});
}

// Each case must print exactly one malformed-message line naming its tag, change no state, and
// call no callback. The cases are payloads too short for their tag, and handles outside 0..19;
// LOCAL also accepts -1 but not -2.
TEST_F(ControlDispatch, MalformedMessagesAreIgnored) {
    struct Case {
        const char* what;
        uint8_t tag;
        std::vector<uint8_t> payload;
    };
    auto shortened = [](std::vector<uint8_t> b, std::size_t n) {
        b.resize(n);
        return b;
    };
    const uint32_t address = harness::ipv4("10.0.0.9");
    // A member payload cut to 27 bytes, a handle payload of 3 bytes, and an app-data payload of
    // appdata::kOverhead - 1 bytes are each one step below what their tag needs, so the length
    // check has to be exact.
    const Case cases[] = {
        {"ADD of 27 bytes", TAG_ADD_MEMBER, shortened(memberBytes(6, "mallory", address), 27)},
        {"ADD of 1 byte", TAG_ADD_MEMBER, {6}},
        {"ADD without payload", TAG_ADD_MEMBER, {}},
        {"ADD of handle 20", TAG_ADD_MEMBER, memberBytes(20, "mallory", address)},
        {"ADD of handle 255", TAG_ADD_MEMBER, memberBytes(255, "mallory", address)},
        {"DELETE of 3 bytes", TAG_DELETE_MEMBER, {0, 0, 0}},
        {"DELETE without payload", TAG_DELETE_MEMBER, {}},
        {"DELETE of -1", TAG_DELETE_MEMBER, handleBytes(-1)},
        {"DELETE of 20", TAG_DELETE_MEMBER, handleBytes(20)},
        {"DELETE of the lowest handle", TAG_DELETE_MEMBER, handleBytes(INT32_MIN)},
        {"DELETE of the highest handle", TAG_DELETE_MEMBER, handleBytes(INT32_MAX)},
        {"LOCAL of 3 bytes", TAG_LOCAL_MEMBER, {0, 0, 0}},
        {"LOCAL without payload", TAG_LOCAL_MEMBER, {}},
        {"LOCAL of -2", TAG_LOCAL_MEMBER, handleBytes(-2)},
        {"LOCAL of 20", TAG_LOCAL_MEMBER, handleBytes(20)},
        {"LOCAL of the lowest handle", TAG_LOCAL_MEMBER, handleBytes(INT32_MIN)},
        {"PRIORITY_DATA of 14 bytes", TAG_PRIORITY_DATA,
         shortened(appDataBytes(1, 2, {}), appdata::kOverhead - 1)},
        {"PRIORITY_DATA without payload", TAG_PRIORITY_DATA, {}},
    };
    // Some state for the ignored messages to disturb.
    dispatch(TAG_ADD_MEMBER, memberBytes(2, "frank", harness::ipv4("10.0.0.2")));
    dispatch(TAG_ADD_MEMBER, memberBytes(6, "grace", harness::ipv4("10.0.0.6")));
    dispatch(TAG_LOCAL_MEMBER, handleBytes(2), 12);
    logCallbacks();
    const Mirror before = mirror();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The session byte 99 is passed each time, so a malformed LOCAL that was still handled
        // would show as a changed session in the mirror.
        EXPECT_EQ(
            dispatchReporting(c.tag, c.payload, 99),
            "Application: malformed message with tag " + std::to_string(c.tag) + " ignored\n");
        EXPECT_EQ(mirror(), before);
        EXPECT_EQ(log_, std::vector<std::string>{});
    }
}

// The callback must get the kind and the sender from the head, and the data pointer must be
// appdata::kData bytes into the payload buffer itself. Its length is the payload size minus
// appdata::kOverhead, which is 0 for a 15-byte record.
TEST_F(ControlDispatch, PriorityDataReachesCallbackWithoutTheRecordHead) {
    struct Case {
        const char* what;
        uint8_t sender;
        int16_t kind;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"three bytes", 5, 7, {'x', 'y', 'z'}},
        {"negative kind, highest sender byte", 255, -2, {'q'}},
        {"no data: a record of 15 bytes", 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto payload = appDataBytes(c.sender, c.kind, c.data);
        struct Seen {
            int calls = 0;
            int16_t kind = 0;
            uint8_t sender = 0;
            std::vector<uint8_t> data;
            std::ptrdiff_t offset = -1;
            int length = -1;
        } seen;
        // base is the start of this case's payload. Subtracting it from the pointer the callback
        // gets gives an offset, and that offset shows the callback got a pointer into the buffer,
        // not a copy.
        const uint8_t* base = payload.data();
        zefAppAddCallback(
            app_, APP_CB_PRIORITY_DATA,
            AppDataNotice([&](int16_t kind, uint8_t sender, const uint8_t* data, int length) {
                ++seen.calls;
                seen.kind = kind;
                seen.sender = sender;
                // Pointer subtraction is only meaningful if the data points into the same buffer.
                // If it points elsewhere, the offset check below fails.
                seen.offset = data - base;
                seen.length = length;
                if (length > 0) seen.data.assign(data, data + length);
            }));
        // Dispatched straight from payload, so the data pointer can be located in it.
        appProcessMessage(app_, 0, TAG_PRIORITY_DATA, payload.data(), int(payload.size()));
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.kind, c.kind);
        EXPECT_EQ(seen.sender, c.sender);
        EXPECT_EQ(seen.offset, std::ptrdiff_t(appdata::kData));
        EXPECT_EQ(seen.length, int(c.data.size()));
        EXPECT_EQ(seen.data, c.data);
    }
}

// With no priority-data callback set, the record is consumed with no output and no change to
// members, count or session.
TEST_F(ControlDispatch, PriorityDataWithoutCallbackIsDropped) {
    const Mirror before = mirror();
    EXPECT_EQ(dispatchReporting(TAG_PRIORITY_DATA, appDataBytes(3, 4, {'a'})), "");
    EXPECT_EQ(mirror(), before);
}

// ---------------------------------------------------------------------------------------------
// Callback registry

using Callbacks = HandBuiltApp;

// Each case passes either a kind outside the five known ones or a notice type that does not fit
// the kind. Each must print the unknown-tag line and leave all five callback slots empty.
TEST_F(Callbacks, UnknownKindOrMismatchedArgumentsAreReportedAndNotStored) {
    struct Case {
        const char* what;
        void (*registerIt)(ZefApp*);
    };
    const Case cases[] = {
        {"kind 5", [](ZefApp* a) { zefAppAddCallback(a, 5, AppNotice([] {})); }},
        {"kind 65535",
         [](ZefApp* a) { zefAppAddCallback(a, 0xFFFF, AppMemberNotice([](int) {})); }},
        {"member notice as local member",
         [](ZefApp* a) { zefAppAddCallback(a, APP_CB_LOCAL_MEMBER, AppMemberNotice([](int) {})); }},
        {"plain notice as add member",
         [](ZefApp* a) { zefAppAddCallback(a, APP_CB_ADD_MEMBER, AppNotice([] {})); }},
        {"plain notice as priority data",
         [](ZefApp* a) { zefAppAddCallback(a, APP_CB_PRIORITY_DATA, AppNotice([] {})); }},
        {"data notice as quit",
         [](ZefApp* a) {
             zefAppAddCallback(a, APP_CB_QUIT,
                               AppDataNotice([](int16_t, uint8_t, const uint8_t*, int) {}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        c.registerIt(app_);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown application event tag\n");
        // Every slot is checked, not only the one the kind names, so a mismatched notice stored in
        // the wrong slot would also fail.
        EXPECT_FALSE(app_->localMemberCb);
        EXPECT_FALSE(app_->quitCb);
        EXPECT_FALSE(app_->addMemberCb);
        EXPECT_FALSE(app_->deleteMemberCb);
        EXPECT_FALSE(app_->priorityDataCb);
    }
}

// A second quit registration replaces the first, so only the second one runs. Once a quit callback
// is set, TAG_QUIT calls it and nothing else: both sockets stay open and the record keeps handling
// messages.
TEST_F(Callbacks, LaterQuitRegistrationReplacesEarlierAndRecordStays) {
    int first = 0, second = 0;
    zefAppAddCallback(app_, APP_CB_QUIT, AppNotice([&] { ++first; }));
    zefAppAddCallback(app_, APP_CB_QUIT, AppNotice([&] { ++second; }));
    EXPECT_EQ(dispatchReporting(TAG_QUIT, {}), "");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // The callback decides: the record and both sockets are still there and keep working.
    EXPECT_NE(fcntl(app_->engineSocket, F_GETFD), -1);
    EXPECT_NE(fcntl(app_->dataSocket, F_GETFD), -1);
    dispatch(TAG_LOCAL_MEMBER, handleBytes(4));
    EXPECT_EQ(zefAppGetLocalHandle(app_), 4);
}

// With no quit callback, both TAG_QUIT and a closed engine end the process with status 0. Each
// case runs in a child process so that the test runner survives, and the child's status and
// standard error are checked.
TEST_F(Callbacks, QuitOrEngineLossWithoutCallbackEndsProcessWithStatusZero) {
    struct Case {
        const char* what;
        bool engineCloses;
        void (*run)(ZefApp*);
        const char* report;
    };
    const Case cases[] = {
        {"TAG_QUIT", false, [](ZefApp* a) { appProcessMessage(a, 0, TAG_QUIT, nullptr, 0); }, ""},
        {"engine closed", true, [](ZefApp* a) { zefReadAppMessage(a); },
         "App: engine killed, exitting...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The close happens before the child starts. The child inherits a connection whose far end
        // is gone, so its read sees end of file.
        if (c.engineCloses) engine_.reset();
        auto result = harness::runInChild([&] {
            insideTest = false;  // ending the process is what is tested here
            c.run(app_);
        });
        ASSERT_TRUE(result.status.has_value());
        EXPECT_EQ(*result.status, 0);
        EXPECT_EQ(result.err, c.report);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading from the engine connection

using EngineStream = HandBuiltApp;

// Two whole messages wait on the stream. Each process call must take exactly one message, header
// and payload, and dispatch it. After two calls the peek must find the stream empty.
TEST_F(EngineStream, MessageIsReadWholeAndDispatched) {
    engineSends(TAG_ADD_MEMBER, memberBytes(3, "heidi", harness::ipv4("10.0.0.3")));
    engineSends(TAG_LOCAL_MEMBER, handleBytes(3), 21);
    int result = 0;
    EXPECT_EQ(processReporting(result), "");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(app_->active[3].load(), 1);
    EXPECT_STREQ(app_->members[3].userName, "heidi");
    EXPECT_EQ(processReporting(result), "");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(zefAppGetLocalHandle(app_), 3);
    EXPECT_EQ(app_->sessionId, 21);
    EXPECT_EQ(pending(engine_.get()), -1) << "nothing was left unread";
}

// A DELETE header announcing c.length is followed by that many bytes, then by a LOCAL of handle 4.
// If the second call reads that LOCAL, the first call consumed exactly the announced length. A
// length of 0 or -1 reads no payload and is reported as malformed, but it is not treated as losing
// the engine.
TEST_F(EngineStream, LengthsUpToTheBoundAreNotLoss) {
    struct Case {
        const char* what;
        int32_t length;
        std::size_t bytesFollowing;
        const char* report;
        int32_t membersAfter;
    };
    const Case cases[] = {
        {"largest accepted payload", kMaxPayload, std::size_t(kMaxPayload), "", -1},
        {"empty payload", 0, 0, "Application: malformed message with tag 18 ignored\n", 0},
        {"negative length: no payload", -1, 0,
         "Application: malformed message with tag 18 ignored\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is shared by all cases, so the count and the local handle are reset here.
        // The maximum-length DELETE of handle 2 then shows up as a count of -1.
        app_->numMembers = 0;
        app_->localHandle = -1;
        // A DELETE of handle 2 with the announced length, then a LOCAL that must be read next.
        auto head = packHeader(headerWithTag(TAG_DELETE_MEMBER), c.length);
        std::vector<uint8_t> bytes(head.begin(), head.end());
        std::vector<uint8_t> payload(c.bytesFollowing, 0);
        // The first four payload bytes carry handle 2, so the maximum-length DELETE is well
        // formed. The zero-length and negative-length cases add no bytes here.
        if (payload.size() >= 4) put32(payload.data(), 2);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        ControlHeader local;
        local.tag = TAG_LOCAL_MEMBER;
        auto next = handleBytes(4);
        auto tail = packMessage(local, next.data(), int32_t(next.size()));
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        // More than a socket buffer may hold: written while the library reads.
        std::thread writer([&] { writeAll(engine_.get(), bytes.data(), int(bytes.size())); });

        int result = 0;
        EXPECT_EQ(processReporting(result), c.report);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(zefAppGetNumMembers(app_), c.membersAfter);
        EXPECT_EQ(processReporting(result), "");
        // The writer may still be pushing the tail until the second read drains it, so the join
        // happens after that read, not before.
        writer.join();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(zefAppGetLocalHandle(app_), 4) << "the stream lost its message boundaries";
    }
}

// Each case breaks the stream differently: a close, silence before a header or payload is
// complete, or a length above kMaxPayload. Each must be reported as engine loss once, call the
// quit callback once, allocate no buffer larger than kMaxPayload, and change no member state.
TEST_F(EngineStream, BrokenStreamIsEngineLossReportedOnce) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;  // written by the engine before the read
        bool closeFirst;             // the engine closes before the read
    };
    auto headerOnly = [](int32_t length) {
        auto h = packHeader(headerWithTag(TAG_LOCAL_MEMBER), length);
        return std::vector<uint8_t>(h.begin(), h.end());
    };
    // A header that announces 10 payload bytes, followed by only 3 of them.
    auto cutPayload = headerOnly(10);
    cutPayload.insert(cutPayload.end(), {0, 0, 0});
    const Case cases[] = {
        {"closed before a header", {}, true},
        {"closed inside a header", std::vector<uint8_t>(20, 0), true},
        {"closed inside the payload", cutPayload, true},
        // The engine stays connected and falls silent: after the deadline it counts as gone.
        {"silent inside a header", std::vector<uint8_t>(20, 0), false},
        {"silent inside the payload", cutPayload, false},
        // The engine stays connected: only the announced length tells the reader to stop.
        {"length 0x7FFFFFFF", headerOnly(0x7FFFFFFF), false},
        {"length one past the bound", headerOnly(kMaxPayload + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new record and new socket pairs, because the previous case left its
        // engine connection marked as lost.
        TearDown();
        SetUp();
        int quits = 0;
        zefAppAddCallback(app_, APP_CB_QUIT, AppNotice([&] { ++quits; }));
        const Mirror before = mirror();
        engineWrites(c.bytes);
        if (c.closeFirst) engine_.reset();

        int result = 0;
        // The probe records the largest allocation made while it is enabled. It is on only around
        // the read, so allocations by the test itself do not count.
        largestAllocation = 0;
        trackAllocations = true;
        std::string report = processReporting(result);
        trackAllocations = false;
        EXPECT_EQ(result, 1);
        EXPECT_EQ(report, "App: engine killed, exitting...\n");
        EXPECT_EQ(quits, 1);
        // A length of 0x7FFFFFFF or kMaxPayload + 1 must be rejected before any buffer of that
        // size is requested.
        EXPECT_LE(largestAllocation.load(), std::size_t(kMaxPayload))
            << "a buffer was requested for the announced length";
        EXPECT_EQ(mirror(), before);

        // The loss is not reported again, and nothing more is read from the dead connection.
        engine_.reset();
        EXPECT_EQ(processReporting(result), "");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(quits, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Descriptor set and the sockets a caller did not mark

using Descriptors = HandBuiltApp;

// zefAppGetFD clears whatever the caller had marked, here a descriptor on /dev/null, then marks
// the engine and data sockets. It returns the engine socket.
TEST_F(Descriptors, GetFdClearsSetMarksBothSocketsReturnsEngineSocket) {
    int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    fd_set set = marked({stray});
    EXPECT_EQ(zefAppGetFD(app_, set), app_->engineSocket);
    EXPECT_FALSE(FD_ISSET(stray, &set));
    EXPECT_TRUE(FD_ISSET(app_->dataSocket, &set));
    EXPECT_TRUE(FD_ISSET(app_->engineSocket, &set));
    close(stray);
}

// A datagram is already waiting, but the set marks only the engine socket. zefAppGetData must
// return 0, keep the caller's buffer object and its contents unchanged, and leave the datagram
// queued.
TEST_F(Descriptors, GetDataWithDataSocketUnmarkedTakesNothing) {
    std::vector<uint8_t> datagram(20, 0);
    datagram[0] = 0x80;
    ASSERT_EQ(send(peer_.get(), datagram.data(), datagram.size(), 0), ssize_t(datagram.size()));
    auto out = std::make_unique<uint8_t[]>(4);
    std::fill_n(out.get(), 4, 0x5A);
    const uint8_t* held = out.get();

    fd_set set = marked({app_->engineSocket});
    // out is passed by reference, so the call could replace the buffer. The pointer check after it
    // shows the buffer was not replaced.
    EXPECT_EQ(zefAppGetData(app_, set, out), 0);
    ASSERT_EQ(out.get(), held);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(pending(app_->dataSocket), ssize_t(datagram.size())) << "the datagram was taken";
}

TEST_F(Descriptors, ProcessIncomingWithEngineSocketUnmarkedReadsNothing) {
    engineSends(TAG_LOCAL_MEMBER, handleBytes(5));
    fd_set dataOnly = marked({app_->dataSocket});
    EXPECT_EQ(zefAppProcessIncoming(app_, dataOnly), 0);
    EXPECT_EQ(zefAppGetLocalHandle(app_), -1);
    // The whole LOCAL message, kHeaderSize plus its 4-byte handle, is still queued. Once the
    // engine socket is marked, the next call reads and applies it, returning 1.
    EXPECT_EQ(pending(app_->engineSocket), ssize_t(kHeaderSize + 4)) << "the message was taken";

    fd_set engineMarked = marked({app_->engineSocket});
    EXPECT_EQ(zefAppProcessIncoming(app_, engineMarked), 1);
    EXPECT_EQ(zefAppGetLocalHandle(app_), 5);
}

// ---------------------------------------------------------------------------------------------
// Requests to the engine

using EngineRequests = HandBuiltApp;

// With local handle 4, a send of two bytes to destination -1 with kind -3 must reach the engine as
// a single TAG_APP_PRIORITY_DATA message. Its header carries this user's login name and host
// address, and its payload is one app-data record.
TEST_F(EngineRequests, PriorityDataGoesOutAsOneRecord) {
    app_->localHandle = 4;
    const uint8_t data[] = {'h', 'i'};
    // -1 as the destination comes out as 0xFFFFFFFF in the record, and the kind -3 survives the
    // trip through 16 bits when read back as int16_t.
    zefAppSendPriorityData(app_, -1, -3, data, 2);
    ASSERT_TRUE(harness::readable(engine_.get(), 5s));
    ControlHeader h;
    ASSERT_EQ(readMsgHeader(engine_.get(), h), 1);
    EXPECT_EQ(h.tag, TAG_APP_PRIORITY_DATA);
    EXPECT_EQ(h.length, int32_t(appdata::kOverhead + 2));
    EXPECT_EQ(std::string(h.sender.userName), loginName());
    EXPECT_EQ(h.sender.hostAddress, ownHostAddress());
    // The length is clamped at 0 before it becomes a size, so a negative header length gives an
    // empty buffer instead of a huge one.
    std::vector<uint8_t> p(std::size_t(std::max(h.length, 0)));
    ASSERT_EQ(readAll(engine_.get(), p.data(), int(p.size())), 1);
    EXPECT_EQ(p[appdata::kSenderHandle], 4);
    EXPECT_EQ(get32(&p[appdata::kDestination]), 0xFFFFFFFFu);
    EXPECT_EQ(get32(&p[appdata::kAppPort]), 12567u);
    EXPECT_EQ(int16_t(get16(&p[appdata::kDataType])), -3);
    EXPECT_EQ(p[appdata::kData], 'h');
    EXPECT_EQ(p[appdata::kData + 1], 'i');
    EXPECT_EQ(pending(engine_.get()), -1) << "more than one message";
}

// Passing a null record to zefAppDettach must return without printing anything.
TEST(Detach, OfNoRecordDoesNothing) {
    testing::internal::CaptureStderr();
    zefAppDettach(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
