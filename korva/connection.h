// korva's line connections to other hosts' korvas: the record of one peer (partial input, bounded
// output, how it ended), the bound and the stall limit of every peer's output (the engine's too),
// reaching a host, and waiting on one descriptor while watching for a stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/peer_io.h"
#include "common/result.h"
#include "korva/join_lines.h"

namespace korva {

using Clock = std::chrono::steady_clock;

// What korva keeps waiting for one peer (another korva, or the engine), and how long a peer may
// take none of it before korva gives it up.
constexpr std::size_t kQueueLimit = 64 * 1024;
constexpr std::chrono::seconds kStallLimit{5};

// When the peer of out is given up if it takes nothing more; only meaningful while bytes wait.
inline Clock::time_point stallDeadline(const Outbox& out) {
    return out.progress() + kStallLimit;
}
// The peer of out has taken none of what waits for kStallLimit.
inline bool stalled(const Outbox& out, Clock::time_point now) {
    return !out.empty() && now >= stallDeadline(out);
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
    Outbox out{kQueueLimit};
    // Set once the link is over; the first reason found stays.
    std::optional<Ending> ending;
    // Of a sealed session once the proofs are through: every line, both ways, is tagged.
    std::optional<Channel> channel;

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
