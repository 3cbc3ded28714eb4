// The engine daemon: listening socket, select loop, message dispatch, tool launching, shutdown.
#include "engine/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/control_clbks.h"
#include "engine/korva_procs.h"
#include "engine/message_send.h"
#include "engine/session_manage.h"
#include "lib/host.h"

extern char** environ;

namespace {

using Clock = EngineClock;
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

// One connection the loop watches: which it is, and whether it waits to read or to write it.
struct Watch {
    enum Role : uint8_t { app, pending, server, korva };
    Role role;
    int index = 0;  // the application slot, or the entry of pendings
    int fd = -1;
    bool read = false;
    bool write = false;
};

// Every connection the loop watches now, in the order of serving: the applications in slot
// order, the new connections, the listening socket, the framework channel. Queued output goes
// out first, in this order; then what has come is read, in this order.
std::vector<Watch> watchTable() {
    std::vector<Watch> table;
    for (int slot = 0; slot < kMaxMembers; ++slot) {
        const AppLink& a = links.apps[slot];
        if (a.fd >= 0) table.push_back({Watch::app, slot, a.fd, true, !a.out.empty()});
    }
    for (std::size_t i = 0; i < pendings.size(); ++i)
        if (pendings[i].fd >= 0)
            table.push_back({Watch::pending, int(i), pendings[i].fd, true, false});
    if (links.server >= 0) table.push_back({Watch::server, 0, links.server, true, false});
    const KorvaLink& k = links.korva;
    // The channel is not read while more than one Event's worth of echoes waits.
    if (k.fd >= 0)
        table.push_back({Watch::korva, 0, k.fd, k.out.waiting() < kKorvaBacklog, !k.out.empty()});
    return table;
}

// True while the connection a watch was made for is still the one in its place.
bool current(const Watch& w) {
    switch (w.role) {
        case Watch::app:
            return links.apps[w.index].fd == w.fd;
        case Watch::pending:
            return pendings[std::size_t(w.index)].fd == w.fd;
        case Watch::server:
            return links.server == w.fd;
        case Watch::korva:
            return links.korva.fd == w.fd;
    }
    return false;
}

enum class Got { more, whole, closed, failed, broken };

// Reads what the message under way still wants, never more, without blocking.
Got readMessage(int fd, Inbox& in) {
    while (in.state == Assembly::partial) {
        ReadOutcome r = readSome(fd, inboxRoom(in));
        if (r.status == ReadStatus::failed) return Got::failed;
        if (r.status == ReadStatus::closed) return Got::closed;
        if (r.count == 0) return Got::more;
        inboxFilled(in, r.count);
    }
    return in.state == Assembly::whole ? Got::whole : Got::broken;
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
    switch (readMessage(p.fd, p.in)) {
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
    int fd = accept(links.server, nullptr, nullptr);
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

DaemonEnd korvaLost() {
    std::fputs("Manager: error reading Korva message, exiting...", stdout);
    std::fflush(stdout);
    return DaemonEnd::shutdown;
}

// A failed write of an Event ends the engine at once, without the shutdown.
DaemonEnd korvaWriteFailed() {
    std::perror("write");
    return DaemonEnd::atOnce;
}

std::optional<DaemonEnd> readKorvaEvent() {
    KorvaLink& k = links.korva;
    switch (readMessage(k.fd, k.in)) {
        case Got::more:
            return std::nullopt;
        case Got::failed:
            std::perror("readAll");
            return korvaLost();
        case Got::closed:
            return korvaLost();
        case Got::broken:
            std::fprintf(stderr, "Engine: Korva event length %d out of range\n",
                         inboxAnnounced(k.in));
            return korvaLost();
        case Got::whole:
            break;
    }
    EventPtr event = takeInboxEvent(k.in);
    switch (serveKorvaEvent(*event)) {
        case KorvaAction::carryOn:
            return std::nullopt;
        case KorvaAction::channelFailed:
            return korvaWriteFailed();
        case KorvaAction::quit:
            return DaemonEnd::shutdown;
    }
    return std::nullopt;
}

// Fills the select sets from the table; the highest descriptor in them, or -1.
int fillSets(const std::vector<Watch>& table, fd_set* readable, fd_set& writable) {
    if (readable) FD_ZERO(readable);
    FD_ZERO(&writable);
    int top = -1;
    for (const Watch& w : table) {
        if (readable && w.read) FD_SET(w.fd, readable);
        if (w.write) FD_SET(w.fd, &writable);
        if ((readable && w.read) || w.write) top = std::max(top, w.fd);
    }
    return top;
}

// Writes the queued output that select found writable, in table order; false when the framework
// channel cannot be written (what that means is the caller's: the end of the run, or at quit only
// the loss of the channel's queue).
bool serveWrites(const std::vector<Watch>& table, const fd_set& writable) {
    for (const Watch& w : table) {
        if (!w.write || !current(w) || !FD_ISSET(w.fd, &writable)) continue;
        if (w.role == Watch::app) flushApp(w.index);
        if (w.role == Watch::korva && !writeOutbox(w.fd, links.korva.out, Clock::now()))
            return false;
    }
    return true;
}

// One pass over what select reported: queued output first, then what has come, in table order.
std::optional<DaemonEnd> serve(const std::vector<Watch>& table, const fd_set& readable,
                               const fd_set& writable) {
    if (!serveWrites(table, writable)) return korvaWriteFailed();
    for (const Watch& w : table) {
        if (!w.read || !current(w) || !FD_ISSET(w.fd, &readable)) continue;
        switch (w.role) {
            case Watch::app:
                readAppMessage(w.index);
                break;
            case Watch::pending:
                readNewMessage(pendings[std::size_t(w.index)]);
                break;
            case Watch::server:
                // The listen queue is short: it is emptied at once, so that no connection is
                // turned away while the engine could take it.
                for (std::size_t n = 0; n < kMaxPending && acceptConnection(); ++n) {
                }
                break;
            case Watch::korva:
                if (auto end = readKorvaEvent()) return end;
                break;
        }
    }
    return std::nullopt;
}

// The nearest time by which a message must be whole, at most kLongestWait away.
Clock::time_point nextDeadline(Clock::time_point now) {
    Clock::time_point next = now + kLongestWait;
    for (const Pending& p : pendings)
        if (p.fd >= 0) next = std::min(next, p.deadline);
    for (const AppLink& a : links.apps)
        if (a.fd >= 0 && inboxStarted(a.in)) next = std::min(next, a.deadline);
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
        const AppLink& a = links.apps[slot];
        if (a.fd < 0 || !inboxStarted(a.in) || now < a.deadline) continue;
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

// Gives the queued output up to kQuitFlushTime to go out. A framework channel that cannot be
// written loses its queue.
void flushBeforeQuit() {
    Clock::time_point end = Clock::now() + kQuitFlushTime;
    for (;;) {
        std::vector<Watch> table = watchTable();
        fd_set writable;
        int top = fillSets(table, nullptr, writable);
        if (top < 0 || Clock::now() >= end) return;
        timespec wait = untilNext(end);
        int n = pselect(top + 1, nullptr, &writable, nullptr, &wait, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!serveWrites(table, writable)) links.korva.out.clear();
    }
}

}  // namespace

bool interruptRequested() {
    return interrupted != 0;
}

void serveInterrupt() {
    if (interrupted) killClbk(SIGINT);
}

Result<void> initDaemon() {
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};  // no SA_RESTART: a blocking read returns to look at the signal
    sa.sa_handler = onSigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    onReadInterrupted = serveInterrupt;

    links = EngineLinks{};
    Result<void> listening = openServerSocket();
    sessionAbandon();
    return listening;
}

Result<void> openServerSocket() {
    links.server = socket(AF_INET, SOCK_STREAM, 0);
    if (links.server < 0) std::fputs("Engine: can't open daemon socket\n", stderr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(kControlPort);
    // A running engine still holds the port (a listening socket refuses a second bind even with
    // this option); connections of an engine that has ended, still waiting out their close, do
    // not keep a new engine from starting on the host.
    int reuse = 1;
    setsockopt(links.server, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (bind(links.server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return failure("Engine: can't bind daemon socket");
    listen(links.server, 5);
    // Accepting never waits: a connection reported ready may be gone by the time it is taken.
    fcntl(links.server, F_SETFL, fcntl(links.server, F_GETFL) | O_NONBLOCK);
    return {};
}

DaemonEnd runDaemon() {
    for (;;) {
        std::vector<Watch> table = watchTable();
        fd_set readable, writable;
        fillSets(table, &readable, writable);
        // SIGINT is held back from the check until pselect waits, so that a signal arriving
        // in between still wakes the wait at once.
        sigset_t sigint, open;
        sigemptyset(&sigint);
        sigaddset(&sigint, SIGINT);
        sigprocmask(SIG_BLOCK, &sigint, &open);
        if (interrupted) {
            sigprocmask(SIG_SETMASK, &open, nullptr);
            return DaemonEnd::shutdown;
        }
        timespec wait = untilNext(nextDeadline(Clock::now()));
        int n = pselect(FD_SETSIZE, &readable, &writable, nullptr, &wait, &open);
        sigprocmask(SIG_SETMASK, &open, nullptr);
        if (interrupted) return DaemonEnd::shutdown;
        if (n > 0)
            if (auto end = serve(table, readable, writable)) return *end;
        expireDeadlines(Clock::now());
    }
}

void readAppMessage(int slot) {
    AppLink& app = links.apps[slot];
    bool begun = inboxStarted(app.in);
    Got got = readMessage(app.fd, app.in);
    if (!begun && inboxStarted(app.in)) app.deadline = Clock::now() + kMessageTime;
    switch (got) {
        case Got::more:
            return;
        case Got::failed:
            reportReadError(app.in);  // the slot stays open
            return;
        case Got::closed:
            reportEnd(app.in);
            dropApp(slot);
            return;
        case Got::broken:
            reportTooLong(app.in);
            dropApp(slot);
            return;
        case Got::whole:
            serveAppMessage(slot, takeMessageFrom(app.fd, app.in));
    }
}

void serveFirstMessage(int fd, const ControlMessage& message) {
    if (!handleNewMessage(fd, message.header, message.payload.data(), int(message.payload.size())))
        closeSlot(fd);  // not an accepted attach
}

void serveAppMessage(int slot, const ControlMessage& message) {
    handleAppMessage(slot, message.header, message.payload.data(), int(message.payload.size()));
}

KorvaAction serveKorvaEvent(const Event& event) {
    if (event.type == framework::kEchoEvent) {
        KorvaLink& k = links.korva;
        std::vector<uint8_t> wire = packEvent(event);
        // The backlog bound keeps the queue far below its limit: the channel is not read while
        // more than one Event's worth waits.
        if (!k.out.put(wire, Clock::now()) || !writeOutbox(k.fd, k.out, Clock::now()))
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

int handleNewMessage(int fd, const ControlHeader& header, const uint8_t* payload, int length) {
    if (header.tag != TAG_APP_ATTACH) {
        std::fputs("Engine: Unknown new tag\n", stderr);
        return 0;
    }
    // Only media tools of this host may attach: an attached application learns the member
    // table and can have data relayed in this host's name.
    if (!isOwnAddress(header.sender.hostAddress)) {
        std::fputs("Engine: attach from another host refused\n", stderr);
        return 0;
    }
    if (length < 2) {
        std::fputs("Engine: attach message too short, refused\n", stderr);
        return 0;
    }
    return newClbAppAttach(fd, header, payload, length);
}

void quitDaemon() {
    sendAppMessage(-1, TAG_QUIT, nullptr, 0);
    flushBeforeQuit();
    sessionAbandon();
    for (int slot = 0; slot < kMaxMembers; ++slot) closeAppSlot(slot);
    for (Pending& p : pendings) closePending(p);
    closeSlot(links.server);
    closeSlot(links.korva.fd);
    links.korva = KorvaLink{};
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
    // vfork: the engine stays stopped until the tool has replaced itself (or failed to), so that
    // no copy of the engine's sockets outlives that moment. A tool holding the listening port or
    // the framework channel would keep an engine that has ended looking alive to the framework,
    // and its port taken from the next engine on the host. The child only makes system calls on
    // its own descriptor table and signal dispositions, then execs or ends.
    char* const noArguments[] = {nullptr};
    pid_t pid = vfork();
    if (pid < 0) {
        std::fputs("Engine: fork error\n", stderr);
        return -1;
    }
    if (pid == 0) {
        // The engine's own broken-pipe protection is not the tool's to inherit, nor are its
        // sockets.
        signal(SIGPIPE, SIG_DFL);
        close_range(3, ~0U, 0);
        execve(path, noArguments, environ);
        _exit(127);  // never go on as a second engine
    }
    return pid;
}
