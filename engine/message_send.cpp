// Control-message senders of the engine.
#include "engine/message_send.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/links.h"
#include "engine/session_manage.h"
#include "lib/host.h"

namespace {

// The login name and host address do not change while the engine runs.
const MemberRecord& self() {
    // The lambda runs once, on the first call, so loginName and ownHostAddress are each looked up
    // a single time; every later engineHeader copies this record.
    static const MemberRecord me = [] {
        MemberRecord m;
        setName(m.userName, loginName());
        m.hostAddress = ownHostAddress();
        return m;
    }();
    return me;
}

// Copies a looked-up name into the caller's buffer, cut to fit.
int copyName(std::span<char> out, const char* name) {
    // An empty buffer or a null name gives 0 and leaves out untouched; setName does the cutting to
    // fit.
    if (out.empty() || !name) return 0;
    setName(out, name);
    return 1;
}

// A whole message, header and payload. The engine's messages carry the low byte of the session
// id, stamped into the caller's header first.
std::vector<uint8_t> engineMessage(ControlHeader& header, const void* payload, int length) {
    // Only the low byte survives the cast: a session id of 300 is stamped as 44.
    header.sessionId = uint8_t(getSessionID());
    return packMessage(header, payload, length);
}

// TCP connection to port kControlPort of the host at address (network order), or -1.
int connectToEngine(uint32_t address) {
    // A plain blocking socket; on success the caller owns the descriptor and must close it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        std::fputs("Engine: socket opening error\n", stderr);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(kControlPort);
    // The socket is closed here on a failed connect, so -1 leaves no descriptor open; unlike a
    // socket failure, this is not reported.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int sendControlMessage(int fd, ControlHeader& header, const void* payload, int length) {
    // Packing comes first, so the caller's header carries the stamped session byte even when fd is
    // negative and nothing is sent.
    std::vector<uint8_t> message = engineMessage(header, payload, length);
    if (fd < 0) return 0;
    if (writeAll(fd, message.data(), int(message.size())) != 1) {
        std::fputs("Engine: write error\n", stderr);
        return 0;
    }
    return 1;
}

ControlHeader engineHeader(int tag) {
    ControlHeader h;
    h.tag = uint8_t(tag);
    h.sender = self();
    // Applications see handle 0 here; sendMemberMessage and connect2member overwrite it with the
    // local handle.
    h.sender.handle = 0;
    return h;
}

void sendAppMessage(int slot, int tag, const void* payload, int length) {
    ControlHeader h = engineHeader(tag);
    // Packed once, so every attached application gets the very same bytes.
    std::vector<uint8_t> message = engineMessage(h, payload, length);
    if (slot >= 0) {
        // A slot out of range or without a connection is skipped without a word.
        if (slot < kMaxMembers && links.apps[slot].fd >= 0) queueAppMessage(slot, message);
        return;
    }
    for (int s = 0; s < kMaxMembers; ++s)
        if (links.apps[s].fd >= 0) queueAppMessage(s, message);
}

void queueAppMessage(int slot, std::span<const uint8_t> message) {
    AppLink& app = links.apps[slot];
    // Pushing the backlog first means the put below is judged against what the connection really
    // left unsent.
    if (!app.out.empty()) flushApp(slot);
    if (!app.out.put(message, EngineClock::now())) {
        std::fprintf(stderr,
                     "Engine: the application in slot %d does not take its messages, "
                     "connection closed\n",
                     slot);
        // The slot has just been freed, so returning here keeps the flush below from running on
        // it.
        dropApp(slot);
        return;
    }
    flushApp(slot);
}

void flushApp(int slot) {
    AppLink& app = links.apps[slot];
    if (writeOutbox(app.fd, app.out, EngineClock::now())) return;
    std::perror("writeAll");
    std::fputs("Engine: write error\n", stderr);
    app.out.clear();  // lost; the slot is cleaned up when its end is read
}

void dropApp(int slot) {
    // sessionDeleteApp ignores a slot that is already inactive, so dropping an application twice
    // leaves noApps right.
    sessionDeleteApp(slot);
    closeAppSlot(slot);
}

// Destination above 0: that member only; always 1. Destination 0: the lowest-numbered other
// member; 0 when its send fails. Below 0: every other member; 0 at the first failed send.
int sendMemberMessage(int destination, int tag, const void* data, int length) {
    ControlHeader h = engineHeader(tag);
    h.sender.handle = uint8_t(getLocalHandle());
    if (destination > 0) {
        // getReceiverData fills h.receiver only for a present member other than the local one; any
        // other destination sends nothing.
        if (getReceiverData(destination, h))
            sendControlMessage(links.members[destination], h, data, length);
        return 1;
    }
    for (int m = 0; m < kMaxMembers; ++m) {
        if (!getReceiverData(m, h)) continue;
        if (!sendControlMessage(links.members[m], h, data, length)) return 0;
        // Handle order decides: with members 0 (local), 2 and 5, destination 0 reaches only member
        // 2.
        if (destination == 0) break;
    }
    return 1;
}

int sendNewMessage(const MemberRecord& member, int tag, const void* data, int length) {
    int slot = getFreeMbrSocket();
    if (slot < 0) return 0;
    int& fd = links.members[slot];
    // fd refers to links.members[slot], so the connection is stored in the table directly.
    fd = connectToEngine(member.hostAddress);
    if (fd < 0) {
        // The slot keeps -1, which getFreeMbrSocket reads as free again.
        fd = -1;
        return 0;
    }
    ControlHeader h = engineHeader(tag);
    h.receiver = member;
    // The write's result is not used: once connected this returns 1, and sender.handle stays 0.
    sendControlMessage(fd, h, data, length);
    return 1;
}

int connect2member(uint32_t address) {
    ControlHeader h = engineHeader(TAG_ENGINE_CONNECT);
    h.sender.handle = uint8_t(getLocalHandle());
    int fd = connectToEngine(address);
    // The TAG_ENGINE_CONNECT message has no payload; its write result is not checked.
    if (fd >= 0) sendControlMessage(fd, h, nullptr, 0);
    return fd;
}

int getFreeMbrSocket() {
    for (int slot = 0; slot < kMaxMembers; ++slot)
        if (links.members[slot] < 0 && slot != getLocalHandle()) return slot;
    return -1;
}

int getHostFullName(std::span<char> name) {
    char local[100];
    if (gethostname(local, sizeof local) != 0) return 0;
    // gethostname need not terminate a name it had to cut, so the last byte is forced to NUL.
    local[sizeof local - 1] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(local, nullptr, &hints, &found) != 0) return 0;
    // Only the first result's canonical name is used; copyName gives 0 if it is null.
    int r = copyName(name, found->ai_canonname);
    freeaddrinfo(found);
    return r;
}

int getHostName(uint32_t address, std::span<char> name) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    char found[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, found, sizeof found, nullptr,
                    0, NI_NAMEREQD) != 0)
        return 0;
    return copyName(name, found);
}

int addr2name(const sockaddr_in& address, std::span<char> name) {
    if (getHostName(address.sin_addr.s_addr, name)) return 1;
    char dotted[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted)) return 0;
    return copyName(name, dotted);
}
