// Control-message wire format: tags, member and header records, their byte packing and the
// whole-buffer stream loops. Pure code shared by the engine and the client library; each side
// adds its own reporting on top (engine/message_send, engine/daemon, lib/common).
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

// Member handles and application slots are 0..kMaxMembers-1.
constexpr int kMaxMembers = 20;

// TCP port of every host's engine.
constexpr uint16_t kControlPort = 5000;

// Largest payload a reader accepts. The format itself sets no bound; a message announcing more
// is treated as a broken connection and never allocated.
constexpr int32_t kMaxPayload = 64 * 1024;

constexpr std::size_t kHeaderSize = 56;
constexpr std::size_t kMemberRecordSize = 28;
constexpr std::size_t kHeaderNameSize = 20;  // name field inside the 56-byte header
constexpr std::size_t kRecordNameSize = 23;  // name field of a MemberRecord payload

enum ControlTag : uint8_t {
    TAG_CREATE_SESSION = 0,
    TAG_MANAGER_QUIT = 1,
    TAG_INVITE_MEMBER = 2,
    TAG_ACCEPT_INVITATION = 3,
    TAG_REJECT_INVITATION = 4,
    TAG_QUERY_MEMBERS = 5,
    TAG_APP_DATA = 6,
    TAG_START_APP = 7,
    TAG_RESET_SESSION = 8,
    TAG_SAVE_INIT = 9,
    TAG_SAVE_CLOSE = 10,
    TAG_RESTORE_INIT = 11,
    TAG_RESTORE_CLOSE = 12,
    TAG_INVITATION_RECEIVED = 13,
    TAG_INVITATION_ACCEPTED = 14,
    TAG_INVITATION_REJECTED = 15,
    TAG_ADD_MEMBER = 17,
    TAG_DELETE_MEMBER = 18,
    TAG_LOCAL_MEMBER = 19,
    TAG_APP_START_NOTICE = 20,
    TAG_INVITATION_TIMEOUT = 21,
    TAG_INVITATION_DELIVERED = 22,
    TAG_QUIT = 23,
    TAG_DATABASE_START = 24,
    TAG_DATABASE_STOP = 25,
    TAG_APP_DETACH = 50,
    TAG_APP_PRIORITY_DATA = 51,
    TAG_PRIORITY_DATA = 52,
    TAG_MANAGER_ATTACH = 60,
    TAG_ENGINE_CONNECT = 61,
    TAG_APP_ATTACH = 63,
    TAG_SERVER_ADD = 100,
    TAG_SERVER_DELETE = 101,
    TAG_SERVER_USERS = 102,
    TAG_SERVER_USERS_REPLY = 103,
};

// One session member. hostAddress holds the IPv4 address as in in_addr.s_addr (network order),
// so it copies straight into a socket address and onto the wire.
struct MemberRecord {
    uint8_t handle = 0;
    char userName[kRecordNameSize] = {};
    uint32_t hostAddress = 0;
};

struct ControlHeader {
    uint8_t tag = 0;
    uint8_t sessionId = 0;
    MemberRecord sender;
    MemberRecord receiver;
    int32_t length = 0;
};

// AppDataRecord: 14-byte head, data, one trailing byte of no meaning.
namespace appdata {
constexpr std::size_t kSenderHandle = 0;
constexpr std::size_t kDestination = 4;
constexpr std::size_t kAppPort = 8;
constexpr std::size_t kDataType = 12;
constexpr std::size_t kData = 14;
constexpr std::size_t kOverhead = 15;  // head plus trailing byte
}  // namespace appdata

inline void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// Copies a name into a fixed field, cutting it to leave room for the terminating zero; the rest of
// the field is zeroed so that no stale bytes travel.
inline void setName(std::span<char> field, std::string_view name) {
    std::size_t n = name.size() < field.size() - 1 ? name.size() : field.size() - 1;
    std::memcpy(field.data(), name.data(), n);
    std::memset(field.data() + n, 0, field.size() - n);
}

// The name stored in a field, never reading past it even when no zero terminates it.
inline std::string_view nameIn(std::span<const char> field) {
    std::size_t n = 0;
    while (n < field.size() && field[n] != '\0') ++n;
    return {field.data(), n};
}

// Packs a name of at most field.size()-1 characters into a wire field, zero-terminated.
inline void packName(uint8_t* out, std::size_t fieldSize, const char (&name)[kRecordNameSize]) {
    setName({reinterpret_cast<char*>(out), fieldSize}, nameIn(name));
}

inline void unpackName(char (&name)[kRecordNameSize], const uint8_t* in, std::size_t fieldSize) {
    setName(name, nameIn({reinterpret_cast<const char*>(in), fieldSize}));
}

inline std::array<uint8_t, kHeaderSize> packHeader(const ControlHeader& h, int32_t length) {
    std::array<uint8_t, kHeaderSize> b{};
    b[0] = h.tag;
    b[1] = h.sessionId;
    b[2] = h.sender.handle;
    packName(&b[3], kHeaderNameSize, h.sender.userName);
    std::memcpy(&b[23], &h.sender.hostAddress, 4);
    b[27] = h.receiver.handle;
    packName(&b[28], kHeaderNameSize, h.receiver.userName);
    std::memcpy(&b[48], &h.receiver.hostAddress, 4);
    put32(&b[52], uint32_t(length));
    return b;
}

inline ControlHeader unpackHeader(std::span<const uint8_t, kHeaderSize> b) {
    ControlHeader h;
    h.tag = b[0];
    h.sessionId = b[1];
    h.sender.handle = b[2];
    unpackName(h.sender.userName, &b[3], kHeaderNameSize);
    std::memcpy(&h.sender.hostAddress, &b[23], 4);
    h.receiver.handle = b[27];
    unpackName(h.receiver.userName, &b[28], kHeaderNameSize);
    std::memcpy(&h.receiver.hostAddress, &b[48], 4);
    h.length = int32_t(get32(&b[52]));
    return h;
}

// A whole control message, header and payload, ready for a single write: a message that goes
// out in one piece never waits on the peer's acknowledgement between header and payload.
inline std::vector<uint8_t> packMessage(const ControlHeader& h, const void* payload,
                                        int32_t length) {
    auto head = packHeader(h, length);
    const std::size_t n = length > 0 ? std::size_t(length) : 0;
    std::vector<uint8_t> message(head.size() + n);
    std::memcpy(message.data(), head.data(), head.size());
    if (n) std::memcpy(message.data() + head.size(), payload, n);
    return message;
}

inline std::array<uint8_t, kMemberRecordSize> packMember(const MemberRecord& m) {
    std::array<uint8_t, kMemberRecordSize> b{};
    b[0] = m.handle;
    packName(&b[1], kRecordNameSize, m.userName);
    std::memcpy(&b[24], &m.hostAddress, 4);
    return b;
}

inline MemberRecord unpackMember(std::span<const uint8_t, kMemberRecordSize> b) {
    MemberRecord m;
    m.handle = b[0];
    unpackName(m.userName, &b[1], kRecordNameSize);
    std::memcpy(&m.hostAddress, &b[24], 4);
    return m;
}

// Reads exactly size bytes. 1: all arrived; 0: the peer closed first (or size was 0);
// -1: a read failed, errno tells why. A read interrupted by a signal calls onInterrupt, when
// given, and then goes on; a program that must stop on a signal decides there.
inline int readFully(int fd, void* buffer, std::size_t size, void (*onInterrupt)() = nullptr) {
    auto* p = static_cast<uint8_t*>(buffer);
    std::size_t got = 0;
    do {
        ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0) {
            if (errno == EINTR) {
                if (onInterrupt) onInterrupt();
                continue;
            }
            return -1;
        }
        if (n == 0) return 0;
        got += std::size_t(n);
    } while (got < size);
    return 1;
}

// Writes exactly size bytes. 1: all written; 0: a write wrote nothing (a request of 0 bytes);
// -1: a write failed. A socket peer that has gone yields -1 (EPIPE), never a broken-pipe signal. A
// signal never cuts a message short: an interrupted write goes on.
inline int writeFully(int fd, const void* buffer, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    std::size_t put = 0;
    bool socket = true;
    do {
        ssize_t n = socket ? ::send(fd, p + put, size - put, MSG_NOSIGNAL)
                           : ::write(fd, p + put, size - put);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOTSOCK && socket) {
                socket = false;
                continue;
            }
            return -1;
        }
        if (n == 0) return 0;
        put += std::size_t(n);
    } while (put < size);
    return 1;
}
