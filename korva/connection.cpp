// korva's line connections to other hosts' korvas.
#include "korva/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/stop_signal.h"

namespace korva {

using namespace std::chrono_literals;

void Link::send(const std::string& line) {
    // Once the link is over, lines are dropped unsent.
    if (ending) return;
    // The tag is applied before the newline is added; with kQueueLimit at 64 KiB the overflow
    // reason reads "more than 64 KiB waiting for it".
    if (!out.put((channel ? channel->tag(line) : line) + "\n", Clock::now()))
        troubled("more than " + std::to_string(kQueueLimit / 1024) + " KiB waiting for it");
    else if (!writeOutbox(fd, out, Clock::now()))
        troubled("its connection failed");
}

void Link::left() {
    // The first reason stays; a later left or troubled changes nothing.
    if (!ending) ending = Ending{Ending::Left, {}};
}

void Link::troubled(std::string why) {
    if (!ending) ending = Ending{Ending::Trouble, std::move(why)};
}

void Link::close() {
    // Safe to repeat: fd becomes -1 after the first close.
    if (fd >= 0) ::close(fd);
    fd = -1;
}

short Link::events() const {
    // POLLOUT is asked only while bytes wait, so poll does not wake for a connection that is
    // merely writable.
    return short(POLLIN | (out.empty() ? 0 : POLLOUT));
}

int msUntil(Clock::time_point when, std::chrono::milliseconds cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
    // 2.5 s left with the 1000 ms cap gives 1000, a past time gives 0, so the loops recheck for a
    // stop at least once a second.
    return int(std::clamp(left, 0ms, cap).count());
}

int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (stopRequested) return -1;
        // The stop pipe is polled with fd so a stop wakes the wait at once.
        pollfd p[2] = {{stopPipe[0], POLLIN, 0}, {fd, events, 0}};
        int n = poll(p, 2, msUntil(deadline));
        if (n < 0 && errno != EINTR) return 0;
        // Readiness of the stop pipe alone loops back, where stopRequested returns -1.
        if (n > 0 && p[1].revents) return p[1].revents;
        // A stop found right at the deadline is not reported as a timeout; the next pass returns
        // -1.
        if (Clock::now() >= deadline && !stopRequested) return 0;
    }
}

Result<int> connectToHost(const std::string& host, uint16_t port) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return failure("cannot resolve " + host);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int ok = connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    int error = ok == 0 ? 0 : errno;
    // A non-blocking connect normally reports EINPROGRESS; SO_ERROR then holds its real outcome.
    if (error == EINPROGRESS) {
        int ready = waitFor(fd, POLLOUT, Clock::now() + kConnectWait);
        socklen_t len = sizeof error;
        if (ready < 0) {
            ::close(fd);
            // The empty reason marks a stop, as opposed to a failure.
            return failure("");
        }
        if (ready == 0)
            error = ETIMEDOUT;
        else
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    }
    if (error != 0) {
        ::close(fd);
        return failure("cannot reach the session at " + host + ":" + std::to_string(port) + ": " +
                       std::strerror(error));
    }
    return fd;
}

}  // namespace korva
