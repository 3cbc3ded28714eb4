// Control-message wire format: byte layout of the 56-byte header and of the 28-byte member record,
// name cutting and bounded reading, and the client flavour of the stream functions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/common.h"
#include "tests/net.h"

namespace {

using Octets = std::array<uint8_t, 4>;

// An address whose bytes in memory (and so on the wire) are the four octets given.
uint32_t addressOf(Octets o) {
    // memcpy keeps the octets in their given order in memory on any host, so {10, 0, 0, 1} always
    // lies as bytes 0A 00 00 01. Comparing hostAddress with this value therefore checks wire order
    // without htonl.
    uint32_t a;
    std::memcpy(&a, o.data(), 4);
    return a;
}

// The name goes through setName, as it does for real callers, so the rows below see setName's own
// cutting: the 22-character row keeps all 22 characters in the record.
MemberRecord member(uint8_t handle, const std::string& name, Octets address) {
    MemberRecord m;
    m.handle = handle;
    setName(m.userName, name);
    m.hostAddress = addressOf(address);
    return m;
}

// A name field filled completely with c, no terminating zero.
void fillName(char (&name)[kRecordNameSize], char c) {
    // Every byte of the field is c, with no zero anywhere, so a reader or packer that looked for a
    // terminator would run past the field unless it stops at the field's size.
    std::memset(name, c, sizeof name);
}

std::string nameOf(const MemberRecord& m) {
    // strnlen is bounded by the field's size, so an unterminated field yields at most that many
    // characters and never reads the address behind it.
    return std::string(m.userName, strnlen(m.userName, sizeof m.userName));
}

// Checks that a zero-terminated name starts at b[offset].
void expectNameAt(const uint8_t* b, std::size_t offset, const std::string& name) {
    // For an empty name the loop does nothing and only the terminator byte at offset is checked.
    for (std::size_t i = 0; i < name.size(); ++i)
        EXPECT_EQ(b[offset + i], uint8_t(name[i])) << "name byte " << i << " at " << offset;
    EXPECT_EQ(b[offset + name.size()], 0) << "terminator of name at " << offset;
}

// Compares raw wire bytes one by one, so the check does not depend on the host's byte order.
void expectOctetsAt(const uint8_t* b, std::size_t offset, Octets o) {
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(b[offset + i], o[i]) << "byte " << offset + i;
}

// ---------------------------------------------------------------------------------------------
// Header layout

struct HeaderCase {
    // Each row gives the values to pack and the exact bytes expected for the length. The what
    // string also names the test instance.
    const char* what;
    uint8_t tag;
    uint8_t sessionId;
    uint8_t senderHandle;
    std::string senderName;
    Octets senderAddress;
    uint8_t receiverHandle;
    std::string receiverName;
    Octets receiverAddress;
    // Passed to packHeader as its argument. lengthBytes is the expected content of bytes 52..55,
    // most significant first: 0x01020304 gives 01 02 03 04, -1 gives FF FF FF FF and INT32_MIN
    // gives 80 00 00 00.
    int32_t length;
    Octets lengthBytes;
};

// A failure names the row, not the bytes of the record.
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.what;
}

// Both tests below run once for each row of the instantiation that follows.
class HeaderLayout : public testing::TestWithParam<HeaderCase> {};

// The header's own length gets a value no row uses. Bytes 52..55 then show whether the packer took
// the argument or the field.
ControlHeader headerFor(const HeaderCase& c) {
    ControlHeader h;
    h.tag = c.tag;
    h.sessionId = c.sessionId;
    h.sender = member(c.senderHandle, c.senderName, c.senderAddress);
    h.receiver = member(c.receiverHandle, c.receiverName, c.receiverAddress);
    h.length = 0x5A5A5A5A;  // the length argument counts, never this field
    return h;
}

TEST_P(HeaderLayout, PacksEveryFieldAtItsOffset) {
    const HeaderCase& c = GetParam();
    auto b = packHeader(headerFor(c), c.length);
    ASSERT_EQ(b.size(), 56u);
    EXPECT_EQ(b[0], c.tag);
    EXPECT_EQ(b[1], c.sessionId);
    EXPECT_EQ(b[2], c.senderHandle);
    expectNameAt(b.data(), 3, c.senderName);
    expectOctetsAt(b.data(), 23, c.senderAddress);
    EXPECT_EQ(b[27], c.receiverHandle);
    expectNameAt(b.data(), 28, c.receiverName);
    expectOctetsAt(b.data(), 48, c.receiverAddress);
    expectOctetsAt(b.data(), 52, c.lengthBytes);
}

// The length is read back from its four bytes and must equal the row's value, including the
// negative ones.
TEST_P(HeaderLayout, UnpackRestoresWhatWasPacked) {
    const HeaderCase& c = GetParam();
    auto b = packHeader(headerFor(c), c.length);
    ControlHeader h = unpackHeader(b);
    EXPECT_EQ(h.tag, c.tag);
    EXPECT_EQ(h.sessionId, c.sessionId);
    EXPECT_EQ(h.sender.handle, c.senderHandle);
    EXPECT_EQ(nameOf(h.sender), c.senderName);
    EXPECT_EQ(h.sender.hostAddress, addressOf(c.senderAddress));
    EXPECT_EQ(h.receiver.handle, c.receiverHandle);
    EXPECT_EQ(nameOf(h.receiver), c.receiverName);
    EXPECT_EQ(h.receiver.hostAddress, addressOf(c.receiverAddress));
    EXPECT_EQ(h.length, c.length);
}

// The lambda names each instance after its what string, so the strings must stay unique and hold
// only letters and digits. In the LongestNamesAndTopBytes row both names have 19 characters, which
// fills a 20-byte wire name with its terminator at byte 22 or byte 47.
INSTANTIATE_TEST_SUITE_P(
    Wire, HeaderLayout,
    testing::Values(HeaderCase{"ToolAttach",
                               TAG_APP_ATTACH,
                               0,
                               0,
                               "alice",
                               {192, 168, 1, 20},
                               0,
                               "",
                               {},
                               2,
                               {0, 0, 0, 2}},
                    HeaderCase{"EngineToEngine",
                               TAG_APP_DATA,
                               64,
                               3,
                               "bob",
                               {10, 0, 0, 1},
                               7,
                               "user",
                               {10, 0, 0, 2},
                               0x01020304,
                               {1, 2, 3, 4}},
                    HeaderCase{"LongestNamesAndTopBytes",
                               255,
                               255,
                               255,
                               "abcdefghijklmnopqrs",
                               {255, 255, 255, 255},
                               19,
                               "srqponmlkjihgfedcba",
                               {1, 2, 3, 4},
                               0x7FFFFFFF,
                               {0x7F, 0xFF, 0xFF, 0xFF}},
                    HeaderCase{"NegativeLength",
                               TAG_QUIT,
                               1,
                               0,
                               "x",
                               {127, 0, 0, 1},
                               0,
                               "y",
                               {0, 0, 0, 1},
                               -1,
                               {0xFF, 0xFF, 0xFF, 0xFF}},
                    HeaderCase{"MostNegativeLength",
                               TAG_LOCAL_MEMBER,
                               2,
                               1,
                               "u",
                               {1, 1, 1, 1},
                               2,
                               "v",
                               {2, 2, 2, 2},
                               INT32_MIN,
                               {0x80, 0, 0, 0}},
                    HeaderCase{
                        "EmptyMessage", TAG_SERVER_USERS_REPLY, 0, 0, "", {}, 0, "", {}, 0, {}}),
    [](const testing::TestParamInfo<HeaderCase>& i) { return i.param.what; });

// A name longer than the header's field loses its tail; the address behind it stays intact.
TEST(HeaderNames, LongNamesAreCutToNineteen) {
    // length is the number of characters written before the terminator. The last row writes none.
    struct Case {
        const char* what;
        std::size_t length;  // characters in memory; 23 means the field has no terminator
        bool terminated;
    };
    const Case cases[] = {{"19 characters", 19, true},
                          {"20 characters", 20, true},
                          {"22 characters", 22, true},
                          {"whole field, no terminator", 23, false}};
    // Each length from 19 up to the full field comes out as 19 characters on the wire, followed by
    // a zero. For the sender that zero is byte 22, the last of its 20-byte field.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ControlHeader h;
        fillName(h.sender.userName, 's');
        fillName(h.receiver.userName, 'r');
        if (c.terminated) {
            // For the 22-character row this zero lands in the last byte of the in-memory field.
            h.sender.userName[c.length] = '\0';
            h.receiver.userName[c.length] = '\0';
        }
        // Distinct address bytes on both sides make any spill of a name into them show.
        h.sender.hostAddress = addressOf({11, 12, 13, 14});
        h.receiver.hostAddress = addressOf({21, 22, 23, 24});
        auto b = packHeader(h, 9);
        // For example, 22 characters are kept as min(22, 19) = 19 's' bytes at 3..21, with the
        // zero at 22.
        std::size_t kept = std::min<std::size_t>(c.length, 19);
        expectNameAt(b.data(), 3, std::string(kept, 's'));
        expectNameAt(b.data(), 28, std::string(kept, 'r'));
        expectOctetsAt(b.data(), 23, {11, 12, 13, 14});
        // Byte 27 lies between the sender address and the receiver name. It must still hold the
        // receiver's handle, zero here, and nothing from either neighbour.
        EXPECT_EQ(b[27], 0);
        expectOctetsAt(b.data(), 48, {21, 22, 23, 24});
        // The length argument 9 is packed as 00 00 00 09.
        expectOctetsAt(b.data(), 52, {0, 0, 0, 9});

        // The wire terminator limits the names read back to the same 19 characters.
        ControlHeader back = unpackHeader(b);
        EXPECT_EQ(nameOf(back.sender), std::string(kept, 's'));
        EXPECT_EQ(nameOf(back.receiver), std::string(kept, 'r'));
    }
}

// Wire bytes whose name fields are full to the last byte: the reader stops at the field's end and
// takes none of the address bytes behind it into the name.
TEST(HeaderNames, UnpackStopsAtFieldEndWithoutTerminator) {
    // A zeroed header, built as raw bytes rather than through packHeader.
    std::array<uint8_t, kHeaderSize> b{};
    // 20 letters fill each wire name field completely, 'A' to 'T' for the sender and 'a' to 't'
    // for the receiver, with no zero.
    for (std::size_t i = 0; i < 20; ++i) {
        b[3 + i] = uint8_t('A' + i);
        b[28 + i] = uint8_t('a' + i);
    }
    // The address bytes follow the name directly, so a reader that ran past byte 22 would take
    // "WXYZ" into the name.
    std::memcpy(&b[23], "WXYZ", 4);
    b[27] = 5;
    std::memcpy(&b[48], "wxyz", 4);
    ControlHeader h = unpackHeader(b);
    // All 20 wire characters survive, because the in-memory field is larger than the wire field.
    EXPECT_EQ(nameOf(h.sender), "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(nameOf(h.receiver), "abcdefghijklmnopqrst");
    EXPECT_EQ(h.sender.hostAddress, addressOf({'W', 'X', 'Y', 'Z'}));
    EXPECT_EQ(h.receiver.handle, 5);
    EXPECT_EQ(h.receiver.hostAddress, addressOf({'w', 'x', 'y', 'z'}));
}

// A whole message is the packed header followed directly by the payload; a length of 0 or less
// carries none.
TEST(WholeMessage, HeaderThenPayload) {
    // size is the expected length of the packed message: 56 header bytes plus the payload, if any.
    struct Case {
        const char* what;
        int32_t length;
        std::size_t size;
    };
    // 5 bytes give 56 + 5 = 61. A length of 0 or -3 leaves the bare 56-byte header.
    const Case cases[] = {{"payload", 5, 61}, {"empty", 0, 56}, {"negative length", -3, 56}};
    const uint8_t payload[] = {1, 2, 3, 4, 5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ControlHeader h;
        h.tag = TAG_APP_PRIORITY_DATA;
        h.sender = member(1, "kim", {10, 0, 0, 5});
        std::vector<uint8_t> m = packMessage(h, payload, c.length);
        ASSERT_EQ(m.size(), c.size);
        auto head = packHeader(h, c.length);
        // The header part is packed with the same length, so a negative length still appears in it
        // (-3 as FF FF FF FD) even though no payload follows.
        EXPECT_TRUE(std::equal(head.begin(), head.end(), m.begin()));
        // In the cases without payload the range after byte 56 is empty, and this holds trivially.
        EXPECT_TRUE(std::equal(m.begin() + 56, m.end(), payload));
    }
}

// ---------------------------------------------------------------------------------------------
// Member record payload

struct MemberCase {
    // One row of the record layout: handle, name and address to pack, then compare byte by byte.
    const char* what;
    uint8_t handle;
    std::string name;
    Octets address;
};

void PrintTo(const MemberCase& c, std::ostream* os) {
    *os << c.what;
}

class MemberLayout : public testing::TestWithParam<MemberCase> {};

// The 28 bytes are handle 0, name 1..23 and address 24..27. The record's name field is wider than
// the header's.
TEST_P(MemberLayout, PacksAndRestores) {
    const MemberCase& c = GetParam();
    auto b = packMember(member(c.handle, c.name, c.address));
    ASSERT_EQ(b.size(), 28u);
    EXPECT_EQ(b[0], c.handle);
    expectNameAt(b.data(), 1, c.name);
    expectOctetsAt(b.data(), 24, c.address);

    MemberRecord m = unpackMember(b);
    EXPECT_EQ(m.handle, c.handle);
    EXPECT_EQ(nameOf(m), c.name);
    EXPECT_EQ(m.hostAddress, addressOf(c.address));
}

// LongestName has 22 characters ('a' to 'v'), so its terminator falls on byte 23, the last name
// byte before the address.
INSTANTIATE_TEST_SUITE_P(
    Wire, MemberLayout,
    testing::Values(MemberCase{"FrameworkMember", 0, "user", {10, 0, 0, 1}},
                    MemberCase{"LongestName", 19, "abcdefghijklmnopqrstuv", {255, 255, 255, 255}},
                    MemberCase{"EmptyName", 7, "", {0, 0, 0, 0}},
                    MemberCase{"TopHandle", 255, "x", {1, 2, 3, 4}}),
    [](const testing::TestParamInfo<MemberCase>& i) { return i.param.what; });

// A name field full to its end with 'q' packs as 22 characters and a zero at byte 23. The address
// at 24 stays intact.
TEST(MemberNames, FullFieldIsCutAndNeverOverrunsTheAddress) {
    MemberRecord m;
    m.handle = 4;
    fillName(m.userName, 'q');
    m.hostAddress = addressOf({31, 32, 33, 34});
    auto b = packMember(m);
    expectNameAt(b.data(), 1, std::string(22, 'q'));
    expectOctetsAt(b.data(), 24, {31, 32, 33, 34});
}

TEST(MemberNames, UnpackStopsAtFieldEndWithoutTerminator) {
    // The wire name bytes 1..23 all hold letters 'a' to 'w', and the address starts right after
    // them.
    std::array<uint8_t, kMemberRecordSize> b{};
    b[0] = 9;
    for (std::size_t i = 0; i < 23; ++i) b[1 + i] = uint8_t('a' + i);
    std::memcpy(&b[24], "WXYZ", 4);
    MemberRecord m = unpackMember(b);
    EXPECT_EQ(m.handle, 9);
    // The in-memory field keeps room for its terminator: at most 22 characters, none of them
    // taken from the address.
    EXPECT_EQ(nameOf(m), "abcdefghijklmnopqrstuv");
    EXPECT_EQ(m.hostAddress, addressOf({'W', 'X', 'Y', 'Z'}));
}

// ---------------------------------------------------------------------------------------------
// Client flavour over real stream sockets

class Sockets {
  public:
    // Owns every descriptor it hands out and closes them when the test case's scope ends. Each
    // loop iteration below builds its own Sockets, so no pair carries over between rows.
    Sockets() = default;
    Sockets(const Sockets&) = delete;
    Sockets& operator=(const Sockets&) = delete;
    ~Sockets() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    // A connected AF_UNIX stream pair: [0] and [1].
    std::array<int, 2> unixPair() {
        // EXPECT rather than ASSERT: gtest's ASSERT macros can only be used in functions returning
        // void.
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fds_.push_back(sv[0]);
        fds_.push_back(sv[1]);
        return {sv[0], sv[1]};
    }
    // A TCP connection over 127.0.0.1 on an ephemeral port: {connecting end, accepted end}.
    std::array<int, 2> loopbackPair() {
        // The :: prefix calls the free function from tests/net.h. Without it the name would
        // resolve to this member, which would call itself.
        auto pair = ::loopbackPair();
        // Only the accepted end is checked, as the end that can fail separately here.
        EXPECT_GE(pair[1], 0);
        fds_.push_back(pair[0]);
        fds_.push_back(pair[1]);
        return pair;
    }
    // Closes an end now; the destructor then leaves it alone.
    void shut(int fd) {
        // Marking the slot -1 keeps the destructor from closing the same number again. By then
        // that number may belong to another descriptor.
        for (int& f : fds_)
            if (f == fd) {
                close(f);
                f = -1;
            }
    }

  private:
    std::vector<int> fds_;
};

// Everything the peer sent until it closed.
std::vector<uint8_t> readToEnd(int fd) {
    // Reads until read gives 0 (the peer closed) or an error. The callers shut the writing end
    // first, so this ends.
    std::vector<uint8_t> all;
    uint8_t chunk[256];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        all.insert(all.end(), chunk, chunk + n);
    }
    return all;
}

// Restores SIGPIPE's default action, under which a signalling write would end the process.
class DefaultSigpipe {
  public:
    // signal returns the previous handler, which the destructor puts back. With the default action
    // in place, a write that raised SIGPIPE would end the whole test program. The tests using this
    // therefore pass only if the library's writes to a closed peer raise no signal.
    DefaultSigpipe() { old_ = signal(SIGPIPE, SIG_DFL); }
    ~DefaultSigpipe() { signal(SIGPIPE, old_); }

  private:
    sighandler_t old_;
};

// readAll gives 1 once every requested byte has arrived, and 0 for a request of zero bytes or when
// the peer closes first. It never prints anything.
TEST(ClientReadAll, ResultsByWhatThePeerSent) {
    struct Case {
        const char* what;
        std::string sent;
        bool peerCloses;
        int request;
        int result;
    };
    const Case cases[] = {
        {"all requested bytes arrive", "abcdefgh", false, 8, 1},
        {"zero bytes requested", "", false, 0, 0},
        {"peer closes after part", "abc", true, 8, 0},
        {"peer closes before anything", "", true, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sockets s;
        auto [reader, writer] = s.unixPair();
        // The bytes are written before readAll runs and sit in the socket buffer, so no reader
        // thread is needed.
        ASSERT_EQ(write(writer, c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
        // Once the writer is closed, reads give the buffered bytes and then 0, which ends readAll
        // early.
        if (c.peerCloses) s.shut(writer);
        // Zeroed and larger than any request, so the later check sees exactly what arrived.
        char buffer[16] = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(readAll(reader, buffer, c.request), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // What arrived before the peer closed stays in the buffer.
        EXPECT_EQ(std::string(buffer, c.sent.size()), c.sent);
    }
}

TEST(ClientReadAll, FailedReadIsMinusOneAndSilent) {
    // read on a directory descriptor fails, which gives readAll a failing read without any socket.
    int dir = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    char buffer[4];
    testing::internal::CaptureStderr();
    EXPECT_EQ(readAll(dir, buffer, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    close(dir);
}

// A transfer much larger than the socket buffer takes many partial reads and writes.
TEST(ClientStream, LargeTransferArrivesWhole) {
    Sockets s;
    auto [reader, writer] = s.unixPair();
    // 1 MiB is far more than the socket buffer holds. The pattern changes with i so that a chunk
    // delivered out of place would differ.
    std::vector<uint8_t> sent(1 << 20);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + i / 251);
    int written = 0;
    // The writer runs on its own thread: on one thread it would block once the buffer filled,
    // since nothing would be reading yet.
    std::thread t([&, w = writer] { written = writeAll(w, sent.data(), int(sent.size())); });
    std::vector<uint8_t> got(sent.size());
    EXPECT_EQ(readAll(reader, got.data(), int(got.size())), 1);
    // written is read only after join, when the thread has finished setting it.
    t.join();
    EXPECT_EQ(written, 1);
    EXPECT_TRUE(got == sent);
}

// writeAll gives 0 for nothing to write, 1 for a complete write, and -1 with errno EPIPE when the
// reader is gone. It prints nothing and raises no signal.
TEST(ClientWriteAll, ResultsByPeerState) {
    DefaultSigpipe sigpipe;
    struct Case {
        const char* what;
        int size;
        bool peerGone;
        int result;
    };
    const Case cases[] = {
        {"nothing to write", 0, false, 0},
        {"peer open", 5, false, 1},
        {"peer gone, no broken-pipe signal", 5, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sockets s;
        // Here the first end is the writer, unlike in the readAll tests.
        auto [writer, reader] = s.unixPair();
        if (c.peerGone) s.shut(reader);
        testing::internal::CaptureStderr();
        int result = writeAll(writer, "hello", c.size);
        // errno is saved at once, since reading back the captured stderr involves file operations
        // that may change it.
        int error = errno;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(result, c.result);
        if (c.peerGone) {
            EXPECT_EQ(error, EPIPE);
        }
    }
}

// The header goes out exactly as packHeader would pack it with the given length. The payload is
// written only when the length is above 0, so "xyz" is left out for 0 and -5.
TEST(ClientSendControlMessage, WritesHeaderAsGivenThenPayload) {
    struct Case {
        const char* what;
        int length;
        std::size_t bytesOnWire;
    };
    const Case cases[] = {
        {"no payload", 0, 56},
        {"negative length, no payload", -5, 56},
        {"three payload bytes", 3, 59},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sockets s;
        auto [writer, reader] = s.unixPair();
        ControlHeader h;
        h.tag = TAG_APP_PRIORITY_DATA;
        h.sessionId = 77;
        h.sender = member(2, "carol", {10, 9, 8, 7});
        EXPECT_EQ(sendControlMessage(writer, h, "xyz", c.length), 1);
        EXPECT_EQ(h.sessionId, 77);  // the caller's header is not touched
        // Closing the writer lets readToEnd stop after the last byte sent.
        s.shut(writer);
        std::vector<uint8_t> wire = readToEnd(reader);
        ASSERT_EQ(wire.size(), c.bytesOnWire);
        auto expected = packHeader(h, c.length);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), wire.begin()));
        EXPECT_EQ(wire[1], 77);
        expectOctetsAt(wire.data(), 23, {10, 9, 8, 7});
        EXPECT_EQ(std::string(wire.begin() + 56, wire.end()), c.length > 0 ? "xyz" : "");
    }
}

// Even with the reader closed, sendControlMessage returns 1, prints nothing, and does not end the
// process under the default SIGPIPE action.
TEST(ClientSendControlMessage, PeerGoneStillOneSilentAndNoSignal) {
    DefaultSigpipe sigpipe;
    Sockets s;
    auto [writer, reader] = s.unixPair();
    s.shut(reader);
    ControlHeader h;
    h.tag = TAG_APP_DETACH;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendControlMessage(writer, h, "\0\0\0\1", 4), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Over TCP the client reader keeps the sender address that was written, not the peer's.
TEST(ClientReadMsgHeader, ReadsWhatClientSentOverTcp) {
    Sockets s;
    auto [client, server] = s.loopbackPair();
    ControlHeader h;
    h.tag = TAG_APP_ATTACH;
    h.sessionId = 9;
    h.sender = member(1, "dave", {10, 9, 8, 7});
    h.receiver = member(3, "erin", {10, 1, 1, 1});
    // The two payload bytes 0x0F 0xA0 follow the header.
    ASSERT_EQ(sendControlMessage(client, h, "\x0f\xa0", 2), 1);

    ControlHeader got;
    // Only the 56 header bytes are consumed, and the sender address is the one written into the
    // header.
    EXPECT_EQ(readMsgHeader(server, got), 1);
    EXPECT_EQ(got.tag, TAG_APP_ATTACH);
    EXPECT_EQ(got.sessionId, 9);
    EXPECT_EQ(got.sender.handle, 1);
    EXPECT_EQ(nameOf(got.sender), "dave");
    EXPECT_EQ(got.sender.hostAddress, addressOf({10, 9, 8, 7}));
    EXPECT_EQ(got.receiver.handle, 3);
    EXPECT_EQ(nameOf(got.receiver), "erin");
    EXPECT_EQ(got.receiver.hostAddress, addressOf({10, 1, 1, 1}));
    EXPECT_EQ(got.length, 2);
    // The payload follows the header directly and is left for the caller.
    uint8_t port[2];
    EXPECT_EQ(readAll(server, port, 2), 1);
    // get16 reads the bytes most significant first: 0x0F × 256 + 0xA0 = 4000.
    EXPECT_EQ(get16(port), 4000);
}

TEST(ClientReadMsgHeader, PeerClosingMidHeaderGivesZeroAndLeavesHeader) {
    // From no bytes up to 55, one short of a whole header, the peer closes before the header is
    // complete.
    for (std::size_t sent : {0u, 1u, 30u, 55u}) {
        SCOPED_TRACE(testing::Message() << sent << " header bytes before close");
        Sockets s;
        auto [reader, writer] = s.unixPair();
        ControlHeader full;
        full.tag = TAG_ADD_MEMBER;
        full.sender = member(4, "frank", {1, 2, 3, 4});
        auto wire = packHeader(full, 28);
        // A write of zero bytes succeeds and sends nothing, which leaves a bare close.
        ASSERT_EQ(write(writer, wire.data(), sent), ssize_t(sent));
        s.shut(writer);

        ControlHeader h;
        // Preset values no packed header here carries. If they survive, the reader copied nothing
        // into h when it gave up.
        h.tag = 200;
        h.length = 1234;
        testing::internal::CaptureStderr();
        EXPECT_EQ(readMsgHeader(reader, h), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(h.tag, 200);
        EXPECT_EQ(h.length, 1234);
    }
}

// ---------------------------------------------------------------------------------------------
// Whole messages with a deadline: a peer that falls silent within a message counts as gone.

TEST(ClientReadControlMessage, SilentPeerWithinTheDeadlineCountsAsGone) {
    ControlHeader full;
    full.tag = TAG_LOCAL_MEMBER;
    // 56 header bytes plus 4 payload bytes make 60.
    const auto whole = packMessage(full, "\0\0\0\3", 4);
    // The first n bytes of the whole message, used to cut it short.
    auto first = [&](std::size_t n) {
        return std::vector<uint8_t>(whole.begin(), whole.begin() + n);
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> sent;
        bool closes;  // the peer closes after sending
        int result;
        std::vector<uint8_t> payload;
    };
    // The writer stays open unless closes is set, so the rows that return 0 without a close show
    // that the deadline alone ends the wait. first(58) is the full header plus 2 of the 4 payload
    // bytes.
    const Case cases[] = {
        {"whole message", whole, false, 1, {0, 0, 0, 3}},
        {"bare header", packMessage(full, nullptr, 0), false, 1, {}},
        {"nothing", {}, false, 0, {}},
        {"part of the header", first(30), false, 0, {}},
        {"header, part of the payload", first(58), false, 0, {}},
        {"part of the header, then closed", first(30), true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sockets s;
        auto [reader, writer] = s.unixPair();
        if (!c.sent.empty()) {
            ASSERT_EQ(write(writer, c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
        }
        if (c.closes) s.shut(writer);
        ControlHeader h;
        // Preset non-empty: the bare-header row expects an empty payload, so the reader must
        // replace the caller's contents rather than append to them.
        std::vector<uint8_t> payload{9, 9};
        // 300 ms from now bounds the whole read. The same limit applies to the "nothing" row,
        // which returns 0 once it has passed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        EXPECT_EQ(readControlMessageBy(reader, h, payload, deadline), c.result);
        if (c.result == 1) {
            EXPECT_EQ(h.tag, TAG_LOCAL_MEMBER);
            EXPECT_EQ(payload, c.payload);
        }
    }
}

// readControlMessage waits without limit for a message's first byte. After that the rest must
// arrive within kPeerDeadline, and a peer that falls silent mid-message gives 0.
TEST(ClientReadControlMessage, FirstByteWaitsThenTheRestHasTheDeadline) {
    ControlHeader full;
    full.tag = TAG_DELETE_MEMBER;
    const auto whole = packMessage(full, "\0\0\0\5", 4);
    struct Case {
        const char* what;
        std::chrono::milliseconds before;  // quiet before the first byte
        std::size_t firstPart;             // bytes sent then
        std::chrono::milliseconds pause;   // quiet before the rest
        bool restSent;
        int result;
    };
    const Case cases[] = {
        // An idle peer owes nothing: the message may begin later than the deadline.
        {"quiet between messages", kPeerDeadline + std::chrono::seconds(1), whole.size(),
         std::chrono::milliseconds(0), false, 1},
        {"message in two parts", std::chrono::milliseconds(0), 20, std::chrono::milliseconds(200),
         true, 1},
        {"falls silent within the header", std::chrono::milliseconds(0), 20,
         std::chrono::milliseconds(0), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sockets s;
        auto [reader, writer] = s.unixPair();
        // The peer writes on its own thread so that readControlMessage can block while the pauses
        // run.
        std::thread peer([&, writer = writer] {
            std::this_thread::sleep_for(c.before);
            writeAll(writer, whole.data(), int(c.firstPart));
            std::this_thread::sleep_for(c.pause);
            if (c.restSent)
                writeAll(writer, whole.data() + c.firstPart, int(whole.size() - c.firstPart));
        });
        ControlHeader h;
        std::vector<uint8_t> payload;
        // In the first row this call blocks longer than kPeerDeadline and still returns 1. In the
        // last, only 20 of the 60 bytes ever arrive and the writer stays open, so it returns 0
        // once the deadline passes.
        EXPECT_EQ(readControlMessage(reader, h, payload), c.result);
        // Joined before checking, so the peer has finished writing whatever the row sends.
        peer.join();
        if (c.result == 1) {
            EXPECT_EQ(h.tag, TAG_DELETE_MEMBER);
            EXPECT_EQ(payload, (std::vector<uint8_t>{0, 0, 0, 5}));
        }
    }
}

}  // namespace
