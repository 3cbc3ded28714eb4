// The bounded queue of bytes on their way to one peer (another korva, or the engine). Everything
// korva knows of such a queue is here, so that it can follow a shared one by a change in this one
// file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// What korva keeps waiting for one peer, and how long a peer may take none of it.
constexpr std::size_t kQueueLimit = 64 * 1024;
constexpr std::chrono::seconds kStallLimit{5};

// Bytes on their way to one peer, written without blocking whenever the peer takes them. The
// queue is bounded, and the owner gives up a peer that takes none of it for kStallLimit.
class Outbox {
  public:
    using Time = std::chrono::steady_clock::time_point;
    // Queues bytes; false, queueing nothing, when that would pass the bound.
    bool push(std::string_view bytes);
    bool push(const std::vector<uint8_t>& bytes);
    // Writes what the peer takes now; false when the connection failed.
    bool flush(int fd);
    bool empty() const { return sent_ == bytes_.size(); }
    std::size_t waiting() const { return bytes_.size() - sent_; }
    // When the peer has taken nothing for too long.
    Time stallDeadline() const { return progress_ + kStallLimit; }
    bool stalled() const;

  private:
    std::string bytes_;
    std::size_t sent_ = 0;
    Time progress_;
};

}  // namespace korva
