// korva's line connections to other hosts' korvas: the record of one peer (partial input, bounded
// output, how it ended), reaching a host, and waiting on one descriptor while watching for a stop.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "korva/join_lines.h"
#include "korva/outbox.h"

namespace korva {

using Clock = std::chrono::steady_clock;

// Appends what fd has to buffer; false at the end of the stream or on an error.
template <typename Buffer>
bool readAvailable(int fd, Buffer& buffer) {
    char chunk[4096];
    ssize_t n;
    do n = ::read(fd, chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer.insert(buffer.end(), chunk, chunk + n);
    return true;
}

// How a connection is over: the peer left (it said BYE, or closed its end), or trouble, which
// korva names when it drops the peer.
struct Ending {
    enum Kind { Left, Trouble } kind = Left;
    std::string trouble;  // of Trouble
};

// A line connection to another host's korva (or, on a member host, to the coordinator).
struct Link {
    int fd = -1;
    uint32_t address = 0;
    std::string input;
    Outbox out;
    // Set once the link is over; the first reason found stays.
    std::optional<Ending> ending;
    // Of a sealed session once the proofs are through: every line, both ways, is tagged.
    std::optional<Channel> channel;

    // Reads what the peer has sent into input; false at the end of the stream.
    bool read() { return readAvailable(fd, input); }
    // Queues a line (tagged once there is a channel) and writes what the peer takes now.
    void send(const std::string& line);
    void left();
    void troubled(std::string why);
    void close();
    short events() const;
};

// Milliseconds from now until when, for poll: 0 when past, at most cap.
int msUntil(Clock::time_point when,
            std::chrono::milliseconds cap = std::chrono::milliseconds(1000));

// Waits until fd has one of events or until deadline, watching for a stop; the revents, 0 on
// timeout, -1 on a stop.
int waitFor(int fd, short events, Clock::time_point deadline);

// How long korva tries to reach another host's korva.
constexpr std::chrono::seconds kConnectWait{10};

// Connects to the korva port of host within kConnectWait, watching for a stop. The connected
// socket (non-blocking, close-on-exec); a failure names why, with an empty reason when stopped.
Result<int> connectToHost(const std::string& host, uint16_t port);

}  // namespace korva
