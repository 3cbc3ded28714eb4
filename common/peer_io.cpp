// One peer's bytes on a non-blocking stream: the bounded output queue, writing and reading.
#include "common/peer_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool Outbox::put(std::span<const uint8_t> bytes, Clock::time_point now) {
    if (waiting() + bytes.size() > limit_) return false;
    if (empty()) {
        clear();
        progress_ = now;
    }
    // The written front goes once it is as large as what is left, so the queue stays compact.
    if (sent_ > 0 && sent_ >= waiting()) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(sent_));
        sent_ = 0;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
}

bool Outbox::put(std::string_view bytes, Clock::time_point now) {
    return put(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), now);
}

std::span<const uint8_t> Outbox::pending() const {
    return {bytes_.data() + sent_, waiting()};
}

void Outbox::sent(std::size_t count, Clock::time_point now) {
    sent_ += std::min(count, waiting());
    if (count > 0) progress_ = now;
    if (empty()) clear();
}

void Outbox::clear() {
    bytes_.clear();
    sent_ = 0;
}

bool writeOutbox(int fd, Outbox& out, Outbox::Clock::time_point now) {
    for (;;) {
        std::span<const uint8_t> bytes = out.pending();
        if (bytes.empty()) return true;
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) return true;  // nothing taken: try again when writable
        out.sent(std::size_t(n), now);
    }
}

ReadOutcome readSome(int fd, std::span<uint8_t> room) {
    if (room.empty()) return {};  // a read of nothing would look like the end of the stream
    for (;;) {
        ssize_t n = recv(fd, room.data(), room.size(), MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = read(fd, room.data(), room.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadStatus::some, 0};
            return {ReadStatus::failed, 0};
        }
        if (n == 0) return {ReadStatus::closed, 0};
        return {ReadStatus::some, std::size_t(n)};
    }
}
