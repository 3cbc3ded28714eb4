// The bounded queue of bytes on their way to one peer.
#include "korva/outbox.h"

#include <sys/socket.h>

#include <cerrno>

namespace korva {

using Clock = std::chrono::steady_clock;

// The bound counts only unsent bytes. The stall clock restarts when the queue goes from empty to
// holding bytes, so time spent idle is never counted as a stall.
bool Outbox::push(std::string_view bytes) {
    if (waiting() + bytes.size() > kQueueLimit) return false;
    if (empty()) progress_ = Clock::now();
    // Drops the sent front once it is over half the buffer: 40 sent of 60 stored erases those 40.
    if (sent_ > bytes_.size() / 2) {
        bytes_.erase(0, sent_);
        sent_ = 0;
    }
    bytes_.append(bytes);
    return true;
}

bool Outbox::push(const std::vector<uint8_t>& bytes) {
    return push(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// True when everything went or the socket would block, keeping the rest for later; a zero return
// or any other error is false.
bool Outbox::flush(int fd) {
    while (!empty()) {
        ssize_t n = send(fd, bytes_.data() + sent_, waiting(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent_ += std::size_t(n);
            progress_ = Clock::now();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    bytes_.clear();
    sent_ = 0;
    return true;
}

bool Outbox::stalled() const {
    return !empty() && Clock::now() >= stallDeadline();
}

}  // namespace korva
