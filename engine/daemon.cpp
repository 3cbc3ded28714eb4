// The engine daemon: listening socket, select loop, message dispatch, tool launching, shutdown.
#include "engine/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The SIGINT handler only records the signal; the shutdown runs outside it, at a point where no
// message to an application is half-written: in the loop, or inside a blocking read (a message
// being read is simply dropped). Writes finish their message first.
volatile sig_atomic_t interrupted = 0;

void onSigint(int) {
    interrupted = 1;
}

void closeSlot(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

enum class Read { ok, closed, failed };

// Reads one whole message from fd. A payload beyond kMaxPayload is never allocated: the
// connection counts as broken.
Read readMessage(int fd, ControlHeader& header, std::vector<uint8_t>& payload) {
    int r = readMsgHeader(fd, header);
    if (r == 0) return Read::closed;
    if (r < 0) return Read::failed;
    if (header.length > kMaxPayload) {
        std::fprintf(stderr, "Engine: message too long (%d bytes), connection closed\n",
                     header.length);
        return Read::closed;
    }
    if (header.length > 0) {
        payload.resize(std::size_t(header.length));
        r = readAll(fd, payload.data(), header.length);
        if (r == 0) return Read::closed;
        if (r < 0) return Read::failed;
    }
    return Read::ok;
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
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // A peer that cannot be named (it has already reset the connection) is nobody's host.
    bool named = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                 peer.sin_family == AF_INET;
    header.sender.hostAddress = named ? peer.sin_addr.s_addr : htonl(INADDR_ANY);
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
}

void setFD(fd_set& set) {
    FD_ZERO(&set);
    for (int fd : appSocket)
        if (fd >= 0) FD_SET(fd, &set);
    if (inviteSocket >= 0) FD_SET(inviteSocket, &set);
    if (tmpSocket >= 0) FD_SET(tmpSocket, &set);
    if (serverSocket >= 0) FD_SET(serverSocket, &set);
    if (korvaSock >= 0) FD_SET(korvaSock, &set);
}

void runDaemon() {
    for (;;) {
        fd_set ready;
        setFD(ready);
        // SIGINT is held back from the check until pselect waits, so that a signal arriving
        // in between still wakes the wait at once.
        sigset_t sigint, open;
        sigemptyset(&sigint);
        sigaddset(&sigint, SIGINT);
        sigprocmask(SIG_BLOCK, &sigint, &open);
        serveInterrupt();
        timespec second{1, 0};
        int n = pselect(FD_SETSIZE, &ready, nullptr, nullptr, &second, &open);
        sigprocmask(SIG_SETMASK, &open, nullptr);
        serveInterrupt();
        if (n <= 0) continue;
        for (int slot = 0; slot < kMaxMembers; ++slot)
            if (appSocket[slot] >= 0 && FD_ISSET(appSocket[slot], &ready)) readAppMessage(slot);
        if (tmpSocket >= 0 && FD_ISSET(tmpSocket, &ready)) readNewMessage();
        if (serverSocket >= 0 && FD_ISSET(serverSocket, &ready) && tmpSocket < 0) {
            int fd = accept(serverSocket, nullptr, nullptr);
            if (fd >= FD_SETSIZE) {  // could never be watched by select
                close(fd);
                fd = -1;
            }
            if (fd < 0) std::fputs("Engine: accept error\n", stderr);
            tmpSocket = fd;
        }
        if (korvaSock >= 0 && FD_ISSET(korvaSock, &ready)) handleKorvaMsg(korvaSock);
    }
}

void readAppMessage(int slot) {
    ControlHeader header;
    std::vector<uint8_t> payload;
    switch (readMessage(appSocket[slot], header, payload)) {
        case Read::closed:
            sessionDeleteApp(slot);
            closeSlot(appSocket[slot]);
            return;
        case Read::failed:
            std::fputs("Engine: data reading error\n", stderr);
            return;
        case Read::ok:
            handleAppMessage(slot, header, payload.data(), int(payload.size()));
    }
}

void readNewMessage() {
    ControlHeader header;
    std::vector<uint8_t> payload;
    switch (readMessage(tmpSocket, header, payload)) {
        case Read::closed:
            closeSlot(tmpSocket);
            return;
        case Read::failed:
            std::fputs("Engine: data reading error\n", stderr);
            return;
        case Read::ok:
            handleNewMessage(header, payload.data(), int(payload.size()));
            closeSlot(tmpSocket);  // still pending: the message was not an accepted attach
    }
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

void quitDaemon() {
    sendAppMessage(-1, TAG_QUIT, nullptr, 0);
    sessionAbandon();
    for (int& fd : appSocket) closeSlot(fd);
    closeSlot(tmpSocket);
    closeSlot(serverSocket);
    closeSlot(korvaSock);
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
    pid_t pid = fork();
    if (pid < 0) {
        std::fputs("Engine: fork error\n", stderr);
        return -1;
    }
    if (pid == 0) {
        // The engine's own broken-pipe protection is not the tool's to inherit.
        signal(SIGPIPE, SIG_DFL);
        char* const noArguments[] = {nullptr};
        execve(path, noArguments, environ);
        _exit(127);  // never go on as a second engine
    }
    return pid;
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
