// The engine daemon: listening socket, select loop, message dispatch, tool launching, shutdown.
#include "engine/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/control_clbks.h"
#include "engine/korva_procs.h"
#include "engine/message_send.h"
#include "engine/session_manage.h"
#include "lib/host.h"

extern char** environ;

int serverSocket = -1;
int tmpSocket = -1;
std::array<int, kMaxMembers> appSocket;
std::array<int, kMaxMembers> mbrSocket;
int korvaSock = -1;
int inviteSocket = -1;
int localSocket = -1;
int dbState = 0;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// A new connection has this long for its whole first message; an application, for a message
// once its first byte has come. Tools send each message in one piece: only a stalled or
// crawling peer runs out of time.
constexpr seconds kMessageTime{5};
// New connections waiting for their first message at one time; one more closes the oldest, so a
// flood of silent connections cannot lock the tools out.
constexpr std::size_t kMaxPending = 32;
// The loop wakes at least this often.
constexpr seconds kLongestWait{1};
// Echoes queued for the framework beyond which its channel is not read until they have gone.
constexpr std::size_t kKorvaBacklog = std::size_t(kMaxPayload);
// Time the shutdown gives the queued messages, the applications' TAG_QUIT among them.
constexpr seconds kQuitFlushTime{1};

// The SIGINT handler only records the signal; the shutdown runs outside it, in the loop, where no
// message is half-handled (and in the blocking readers, which drop the message being read).
volatile sig_atomic_t interrupted = 0;

void onSigint(int) {
    interrupted = 1;
}

void closeSlot(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A new connection until its first message is whole.
struct Pending {
    int fd = -1;
    Inbox in;
    Clock::time_point deadline;
};
std::array<Pending, kMaxPending> pendings;

// What the loop keeps per application slot beside its descriptor.
struct AppLink {
    Inbox in;
    Outbox out;
    Clock::time_point deadline;  // for the message under way, once begun
};
std::array<AppLink, kMaxMembers> appLinks;

Inbox korvaIn(Framing::event);
Outbox korvaOut;

enum class Got { more, whole, closed, failed, broken };

// Reads what the message under way still wants, never more, without blocking.
Got readInto(int fd, Inbox& in) {
    while (in.state == Assembly::partial) {
        std::span<uint8_t> room = inboxRoom(in);
        ssize_t n = recv(fd, room.data(), room.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Got::more;
            return Got::failed;
        }
        if (n == 0) return Got::closed;
        inboxFilled(in, std::size_t(n));
    }
    return in.state == Assembly::whole ? Got::whole : Got::broken;
}

// Writes what the connection takes now; false after a failed write (errno tells why). A
// descriptor that is not a socket (a pipe standing in for one) is written with write(), and
// waits only if it was handed in blocking.
bool writeOut(int fd, Outbox& out) {
    for (;;) {
        std::span<const uint8_t> bytes = outboxPending(out);
        if (bytes.empty()) return true;
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) return true;  // nothing taken: try again when writable
        outboxSent(out, std::size_t(n));
    }
}

// The reports of a failed read, as the blocking readers give them.
void reportReadError(const Inbox& in) {
    std::perror("readAll");
    if (!inboxHeadDone(in)) std::fputs("Engine: reading error\n", stderr);
    std::fputs("Engine: data reading error\n", stderr);
}

// The end of a connection inside a header, or before one, is reported; inside a payload not.
void reportEnd(const Inbox& in) {
    if (!inboxHeadDone(in)) std::fputs("Engine: connection broken\n", stderr);
}

void reportTooLong(const Inbox& in) {
    std::fprintf(stderr, "Engine: message too long (%d bytes), connection closed\n",
                 inboxAnnounced(in));
}

// The connection's peer address; a peer that cannot be named (it has already reset the
// connection) is nobody's host.
uint32_t peerAddress(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    bool named = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                 peer.sin_family == AF_INET;
    return named ? peer.sin_addr.s_addr : htonl(INADDR_ANY);
}

ControlMessage takeMessageFrom(int fd, Inbox& in) {
    ControlMessage m = takeControlMessage(in);
    m.header.sender.hostAddress = peerAddress(fd);
    return m;
}

void closePending(Pending& p) {
    closeSlot(p.fd);
    p.in = Inbox{};
}

void readNewMessage(Pending& p) {
    switch (readInto(p.fd, p.in)) {
        case Got::more:
            return;
        case Got::failed:
            reportReadError(p.in);  // stays until its end is read or its time is up
            return;
        case Got::closed:
            reportEnd(p.in);
            closePending(p);
            return;
        case Got::broken:
            reportTooLong(p.in);
            closePending(p);
            return;
        case Got::whole: {
            int fd = p.fd;
            p.fd = -1;
            ControlMessage m = takeMessageFrom(fd, p.in);
            serveFirstMessage(fd, m);
        }
    }
}

// Takes one connection from the listen queue; false when there is none left.
bool acceptConnection() {
    int fd = accept(serverSocket, nullptr, nullptr);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        if (errno != EINTR && errno != ECONNABORTED) {
            std::fputs("Engine: accept error\n", stderr);
            return false;
        }
        return true;
    }
    if (fd >= FD_SETSIZE) {  // could never be watched by select
        close(fd);
        std::fputs("Engine: accept error\n", stderr);
        return true;
    }
    auto oldest = std::min_element(pendings.begin(), pendings.end(), [](auto& a, auto& b) {
        if ((a.fd < 0) != (b.fd < 0)) return a.fd < 0;  // a free entry first
        return a.deadline < b.deadline;
    });
    if (oldest->fd >= 0) {
        std::fputs("Engine: too many new connections, the oldest one closed\n", stderr);
        closePending(*oldest);
    }
    oldest->fd = fd;
    oldest->in = Inbox{};
    oldest->deadline = Clock::now() + kMessageTime;
    return true;
}

[[noreturn]] void korvaLost() {
    std::fputs("Manager: error reading Korva message, exiting...", stdout);
    std::fflush(stdout);
    quitDaemon();
    std::exit(0);
}

// A failed write of an Event ends the engine at once, without the shutdown.
[[noreturn]] void korvaWriteFailed() {
    std::perror("write");
    std::exit(0);
}

void readKorvaEvent() {
    switch (readInto(korvaSock, korvaIn)) {
        case Got::more:
            return;
        case Got::failed:
            std::perror("readAll");
            korvaLost();
        case Got::closed:
            korvaLost();
        case Got::broken:
            std::fprintf(stderr, "Engine: Korva event length %d out of range\n",
                         inboxAnnounced(korvaIn));
            korvaLost();
        case Got::whole:
            break;
    }
    EventPtr event = takeEvent(korvaIn);
    switch (serveKorvaEvent(*event)) {
        case KorvaAction::carryOn:
            return;
        case KorvaAction::channelFailed:
            korvaWriteFailed();
        case KorvaAction::quit:
            quitDaemon();
            std::exit(0);
    }
}

void flushApp(int slot) {
    if (writeOut(appSocket[slot], appLinks[slot].out)) return;
    std::perror("writeAll");
    std::fputs("Engine: write error\n", stderr);
    outboxClear(appLinks[slot].out);  // lost; the slot is cleaned up when its end is read
}

bool waitingOutput(int fd, const Outbox& out) {
    return fd >= 0 && !outboxPending(out).empty();
}

void setWriteFD(fd_set& set) {
    FD_ZERO(&set);
    for (int slot = 0; slot < kMaxMembers; ++slot)
        if (waitingOutput(appSocket[slot], appLinks[slot].out)) FD_SET(appSocket[slot], &set);
    if (waitingOutput(korvaSock, korvaOut)) FD_SET(korvaSock, &set);
}

// The nearest time by which a message must be whole, at most kLongestWait away.
Clock::time_point nextDeadline(Clock::time_point now) {
    Clock::time_point next = now + kLongestWait;
    for (const Pending& p : pendings)
        if (p.fd >= 0) next = std::min(next, p.deadline);
    for (int slot = 0; slot < kMaxMembers; ++slot)
        if (appSocket[slot] >= 0 && inboxStarted(appLinks[slot].in))
            next = std::min(next, appLinks[slot].deadline);
    return next;
}

void expireDeadlines(Clock::time_point now) {
    for (Pending& p : pendings) {
        if (p.fd < 0 || now < p.deadline) continue;
        std::fprintf(stderr, "Engine: no whole first message within %d s, connection closed\n",
                     int(kMessageTime.count()));
        closePending(p);
    }
    for (int slot = 0; slot < kMaxMembers; ++slot) {
        if (appSocket[slot] < 0 || !inboxStarted(appLinks[slot].in)) continue;
        if (now < appLinks[slot].deadline) continue;
        std::fprintf(stderr,
                     "Engine: message of the application in slot %d not whole within %d s, "
                     "connection closed\n",
                     slot, int(kMessageTime.count()));
        dropApp(slot);
    }
}

timespec untilNext(Clock::time_point when) {
    auto left = std::max(Clock::duration::zero(), when - Clock::now());
    auto s = std::chrono::duration_cast<seconds>(left);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left - s);
    return {time_t(s.count()), long(ns.count())};
}

// One pass over what select reported: queued output first, then the applications in slot
// order, the new connections, the listening socket and the framework channel.
void serve(const fd_set& readable, const fd_set& writable) {
    for (int slot = 0; slot < kMaxMembers; ++slot)
        if (appSocket[slot] >= 0 && FD_ISSET(appSocket[slot], &writable)) flushApp(slot);
    if (korvaSock >= 0 && FD_ISSET(korvaSock, &writable) && !writeOut(korvaSock, korvaOut))
        korvaWriteFailed();
    for (int slot = 0; slot < kMaxMembers; ++slot)
        if (appSocket[slot] >= 0 && FD_ISSET(appSocket[slot], &readable)) readAppMessage(slot);
    for (Pending& p : pendings)
        if (p.fd >= 0 && FD_ISSET(p.fd, &readable)) readNewMessage(p);
    // The listen queue is short: it is emptied at once, so that no connection is turned away
    // while the engine could take it.
    if (serverSocket >= 0 && FD_ISSET(serverSocket, &readable))
        for (std::size_t n = 0; n < kMaxPending && acceptConnection(); ++n) {
        }
    if (korvaSock >= 0 && FD_ISSET(korvaSock, &readable)) readKorvaEvent();
}

// Gives the queued output up to kQuitFlushTime to go out.
void flushBeforeQuit() {
    Clock::time_point end = Clock::now() + kQuitFlushTime;
    for (;;) {
        fd_set writable;
        setWriteFD(writable);
        int top = -1;
        for (int fd = 0; fd < FD_SETSIZE; ++fd)
            if (FD_ISSET(fd, &writable)) top = fd;
        if (top < 0 || Clock::now() >= end) return;
        timespec wait = untilNext(end);
        int n = pselect(top + 1, nullptr, &writable, nullptr, &wait, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (int slot = 0; slot < kMaxMembers; ++slot)
            if (appSocket[slot] >= 0 && FD_ISSET(appSocket[slot], &writable)) flushApp(slot);
        if (korvaSock >= 0 && FD_ISSET(korvaSock, &writable) && !writeOut(korvaSock, korvaOut))
            outboxClear(korvaOut);
    }
}

}  // namespace

void serveInterrupt() {
    if (interrupted) killClbk(SIGINT);
}

int readAll(int fd, void* buffer, int size) {
    int r = readFully(fd, buffer, size < 0 ? 0 : std::size_t(size), serveInterrupt);
    if (r < 0) std::perror("readAll");
    return r;
}

int writeAll(int fd, const void* buffer, int size) {
    int r = writeFully(fd, buffer, size < 0 ? 0 : std::size_t(size));
    if (r < 0) std::perror("writeAll");
    return r;
}

int readMsgHeader(int fd, ControlHeader& header) {
    std::array<uint8_t, kHeaderSize> wire;
    int r = readAll(fd, wire.data(), int(wire.size()));
    if (r == 0) std::fputs("Engine: connection broken\n", stderr);
    if (r < 0) std::fputs("Engine: reading error\n", stderr);
    if (r != 1) return r;
    header = unpackHeader(wire);
    header.sender.hostAddress = peerAddress(fd);
    return 1;
}

void initDaemon() {
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};  // no SA_RESTART: a blocking read returns to look at the signal
    sa.sa_handler = onSigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    mbrSocket.fill(-1);
    appSocket.fill(-1);
    tmpSocket = inviteSocket = localSocket = -1;
    openServerSocket();
    sessionAbandon();
    dbState = 0;
}

void openServerSocket() {
    serverSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (serverSocket < 0) std::fputs("Engine: can't open daemon socket\n", stderr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(kControlPort);
    // A running engine still holds the port (a listening socket refuses a second bind even with
    // this option); connections of an engine that has ended, still waiting out their close, do
    // not keep a new engine from starting on the host.
    int reuse = 1;
    setsockopt(serverSocket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (bind(serverSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::fputs("Engine: can't bind daemon socket\n", stderr);
        quitDaemon();
        std::exit(0);
    }
    listen(serverSocket, 5);
    // Accepting never waits: a connection reported ready may be gone by the time it is taken.
    fcntl(serverSocket, F_SETFL, fcntl(serverSocket, F_GETFL) | O_NONBLOCK);
}

void setFD(fd_set& set) {
    FD_ZERO(&set);
    for (int fd : appSocket)
        if (fd >= 0) FD_SET(fd, &set);
    if (inviteSocket >= 0) FD_SET(inviteSocket, &set);
    for (const Pending& p : pendings)
        if (p.fd >= 0) FD_SET(p.fd, &set);
    if (serverSocket >= 0) FD_SET(serverSocket, &set);
    if (korvaSock >= 0 && outboxPending(korvaOut).size() < kKorvaBacklog) FD_SET(korvaSock, &set);
}

void runDaemon() {
    for (;;) {
        fd_set readable, writable;
        setFD(readable);
        setWriteFD(writable);
        // SIGINT is held back from the check until pselect waits, so that a signal arriving
        // in between still wakes the wait at once.
        sigset_t sigint, open;
        sigemptyset(&sigint);
        sigaddset(&sigint, SIGINT);
        sigprocmask(SIG_BLOCK, &sigint, &open);
        serveInterrupt();
        timespec wait = untilNext(nextDeadline(Clock::now()));
        int n = pselect(FD_SETSIZE, &readable, &writable, nullptr, &wait, &open);
        sigprocmask(SIG_SETMASK, &open, nullptr);
        serveInterrupt();
        if (n > 0) serve(readable, writable);
        expireDeadlines(Clock::now());
    }
}

void readAppMessage(int slot) {
    AppLink& link = appLinks[slot];
    bool begun = inboxStarted(link.in);
    Got got = readInto(appSocket[slot], link.in);
    if (!begun && inboxStarted(link.in)) link.deadline = Clock::now() + kMessageTime;
    switch (got) {
        case Got::more:
            return;
        case Got::failed:
            reportReadError(link.in);  // the slot stays open
            return;
        case Got::closed:
            reportEnd(link.in);
            dropApp(slot);
            return;
        case Got::broken:
            reportTooLong(link.in);
            dropApp(slot);
            return;
        case Got::whole:
            serveAppMessage(slot, takeMessageFrom(appSocket[slot], link.in));
    }
}

void serveFirstMessage(int fd, const ControlMessage& message) {
    tmpSocket = fd;
    handleNewMessage(message.header, message.payload.data(), int(message.payload.size()));
    closeSlot(tmpSocket);  // still here: the message was not an accepted attach
}

void serveAppMessage(int slot, const ControlMessage& message) {
    handleAppMessage(slot, message.header, message.payload.data(), int(message.payload.size()));
}

KorvaAction serveKorvaEvent(const Event& event) {
    if (event.type == EVENT_ECHO) {
        std::vector<uint8_t> wire = packEvent(event);
        // The backlog bound keeps the queue far below its limit: the channel is not read while
        // more than one Event's worth waits.
        if (!outboxPut(korvaOut, wire) || !writeOut(korvaSock, korvaOut))
            return KorvaAction::channelFailed;
    }
    return handleKorvaEvent(event);
}

void handleAppMessage(int slot, const ControlHeader& header, const uint8_t* payload, int length) {
    switch (header.tag) {
        case TAG_APP_DETACH:
            appClbAppDettach(slot, header, payload, length);
            break;
        case TAG_APP_PRIORITY_DATA:
            if (length < int(appdata::kAppPort)) {
                std::fputs("Engine: priority data too short, dropped\n", stderr);
                break;
            }
            appClbAppData(slot, header, payload, length);
            break;
        default:
            std::fprintf(stderr, "Engine: Unknown application tag %d\n", unsigned(header.tag));
    }
}

void handleNewMessage(const ControlHeader& header, const uint8_t* payload, int length) {
    if (header.tag != TAG_APP_ATTACH) {
        std::fputs("Engine: Unknown new tag\n", stderr);
        return;
    }
    // Only media tools of this host may attach: an attached application learns the member
    // table and can have data relayed in this host's name.
    if (!isOwnAddress(header.sender.hostAddress)) {
        std::fputs("Engine: attach from another host refused\n", stderr);
        return;
    }
    if (length < 2) {
        std::fputs("Engine: attach message too short, refused\n", stderr);
        return;
    }
    newClbAppAttach(header, payload, length);
}

void queueAppMessage(int slot, std::span<const uint8_t> message) {
    AppLink& link = appLinks[slot];
    if (!outboxPending(link.out).empty()) flushApp(slot);
    if (!outboxPut(link.out, message)) {
        std::fprintf(stderr,
                     "Engine: the application in slot %d does not take its messages, "
                     "connection closed\n",
                     slot);
        dropApp(slot);
        return;
    }
    flushApp(slot);
}

void dropApp(int slot) {
    sessionDeleteApp(slot);
    closeAppSlot(slot);
}

void closeAppSlot(int slot) {
    closeSlot(appSocket[slot]);
    appLinks[slot] = AppLink();
}

void openAppSlot(int slot, int fd) {
    appLinks[slot] = AppLink();
    appSocket[slot] = fd;
}

void quitDaemon() {
    sendAppMessage(-1, TAG_QUIT, nullptr, 0);
    flushBeforeQuit();
    sessionAbandon();
    for (int slot = 0; slot < kMaxMembers; ++slot) closeAppSlot(slot);
    for (Pending& p : pendings) closePending(p);
    closeSlot(tmpSocket);
    closeSlot(serverSocket);
    closeSlot(korvaSock);
    korvaIn = Inbox(Framing::event);
    outboxClear(korvaOut);
}

void killClbk(int) {
    std::fflush(stdout);
    quitDaemon();
    std::exit(0);
}

int startApp(const char* name) {
    const char* dir = std::getenv("ZEF_PATH");
    if (!dir) return 0;
    char path[100];
    int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || std::size_t(n) >= sizeof path) {
        std::fprintf(stderr, "Engine: ZEF_PATH too long, %s not started\n", name);
        return 1;
    }
    start_process(path);
    return 1;
}

int start_process(const char* path) {
    // Spawned rather than forked: the engine stays stopped until the tool has replaced itself (or
    // failed to), so that no copy of the engine's sockets outlives that moment. A tool holding the
    // listening port or the framework channel would keep an engine that has ended looking alive to
    // the framework, and its port taken from the next engine on the host. The engine's own
    // broken-pipe protection is not the tool's to inherit either.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char* const noArguments[] = {nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, path, &actions, &attributes, noArguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error == EAGAIN || error == ENOMEM) {
        std::fputs("Engine: fork error\n", stderr);
        return -1;
    }
    // A tool that is not installed, or cannot be run, is not started: nothing to say.
    return error == 0 ? pid : -1;
}

int getFreeAppSocket() {
    for (int slot = 0; slot < kMaxMembers; ++slot)
        if (appSocket[slot] < 0) return slot;
    return -1;
}

int getFreeMbrSocket() {
    for (int slot = 0; slot < kMaxMembers; ++slot)
        if (mbrSocket[slot] < 0 && slot != getLocalHandle()) return slot;
    return -1;
}
