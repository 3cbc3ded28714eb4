// One peer's bytes on a non-blocking stream: the bounded queue of what waits to go out, writing it
// as far as the peer takes it, and reading what has come.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// Bytes on their way to one peer, in order, bounded. Free of I/O: writeOutbox writes it. The
// clock comes in from the caller: the queue remembers when the peer last made progress, so that
// its owner can give up a peer that takes nothing for too long.
class Outbox {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Outbox(std::size_t limit) : limit_(limit) {}

    // Queues bytes; false, queueing nothing, when they would take the queue past its bound. A
    // queue that was empty counts its wait from now.
    bool put(std::span<const uint8_t> bytes, Clock::time_point now);
    bool put(std::string_view bytes, Clock::time_point now);
    // The bytes still to write, oldest first.
    std::span<const uint8_t> pending() const;
    std::size_t waiting() const { return bytes_.size() - sent_; }
    bool empty() const { return waiting() == 0; }
    // Count bytes of pending() have been written now.
    void sent(std::size_t count, Clock::time_point now);
    // Forgets everything queued.
    void clear();
    std::size_t limit() const { return limit_; }
    // When the peer last took bytes, or the queue last started waiting; only meaningful while
    // bytes wait.
    Clock::time_point progress() const { return progress_; }

  private:
    std::size_t limit_;
    std::vector<uint8_t> bytes_;
    std::size_t sent_ = 0;  // of bytes_, already written
    Clock::time_point progress_{};
};

// Writes what fd takes now, without blocking; false after a failed write (errno tells why). A
// descriptor that is not a socket (a pipe standing in for one) is written with write(), and waits
// only if it was handed in blocking.
bool writeOutbox(int fd, Outbox& out, Outbox::Clock::time_point now);

// What one read brought: bytes (count of them; 0 when nothing waits now), the end of the stream,
// or a failure (errno tells why).
enum class ReadStatus { some, closed, failed };
struct ReadOutcome {
    ReadStatus status = ReadStatus::some;
    std::size_t count = 0;
};
// Reads what fd has now into room, at most room.size() bytes, without blocking. A descriptor that
// is not a socket (standard input, a pipe) is read with read(), and waits only if it is blocking
// and empty: read it once it is reported readable.
ReadOutcome readSome(int fd, std::span<uint8_t> room);

// The most one readAppend takes at once.
constexpr std::size_t kReadChunk = 4096;
// Appends what fd has now (at most kReadChunk bytes) to a byte buffer (std::string or a vector of
// bytes); false at the end of the stream or on a failure.
template <typename Buffer>
bool readAppend(int fd, Buffer& buffer) {
    uint8_t chunk[kReadChunk];
    ReadOutcome r = readSome(fd, chunk);
    if (r.status != ReadStatus::some) return false;
    buffer.insert(buffer.end(), chunk, chunk + r.count);
    return true;
}
