// One connection's bytes: messages assembled from piecemeal reads, and the output queue.
#include "engine/connection.h"

#include <algorithm>
#include <cstring>

namespace {

std::size_t headSize(Framing framing) {
    return framing == Framing::control ? kHeaderSize : kEventHeadSize;
}

// Offset of the length field inside the head.
std::size_t lengthAt(Framing framing) {
    return framing == Framing::control ? kHeaderSize - 4 : 4;
}

// Whole size of the message under way: the head alone until it has come, then head and data.
std::size_t dueSize(const Inbox& in) {
    std::size_t head = headSize(in.framing);
    if (in.received < head) return head;
    int32_t length = inboxAnnounced(in);
    return head + (length > 0 ? std::size_t(length) : 0);
}

// A control header with a length of 0 or less announces no payload; an Event's length must not
// be negative. Neither may announce more than kMaxPayload.
bool acceptable(Framing framing, int32_t length) {
    if (length > kMaxPayload) return false;
    return framing == Framing::control || length >= 0;
}

void restart(Inbox& in) {
    in.bytes.clear();
    in.received = 0;
    in.state = Assembly::partial;
}

}  // namespace

std::size_t inboxWants(const Inbox& in) {
    if (in.state != Assembly::partial) return 0;
    return dueSize(in) - in.received;
}

std::span<uint8_t> inboxRoom(Inbox& in) {
    std::size_t wants = inboxWants(in);
    if (in.bytes.size() < in.received + wants) in.bytes.resize(in.received + wants);
    return {in.bytes.data() + in.received, wants};
}

Assembly inboxFilled(Inbox& in, std::size_t count) {
    in.received += std::min(count, inboxWants(in));
    if (in.state != Assembly::partial) return in.state;
    if (in.received == headSize(in.framing) && !acceptable(in.framing, inboxAnnounced(in)))
        in.state = Assembly::broken;
    else if (in.received == dueSize(in))
        in.state = Assembly::whole;
    return in.state;
}

std::size_t inboxFeed(Inbox& in, std::span<const uint8_t> bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && in.state == Assembly::partial) {
        std::span<uint8_t> room = inboxRoom(in);
        std::size_t n = std::min(room.size(), bytes.size() - used);
        std::memcpy(room.data(), bytes.data() + used, n);
        inboxFilled(in, n);
        used += n;
    }
    return used;
}

bool inboxStarted(const Inbox& in) {
    return in.received > 0;
}

bool inboxHeadDone(const Inbox& in) {
    return in.received >= headSize(in.framing);
}

int32_t inboxAnnounced(const Inbox& in) {
    if (!inboxHeadDone(in)) return 0;
    return int32_t(get32(in.bytes.data() + lengthAt(in.framing)));
}

ControlMessage takeControlMessage(Inbox& in) {
    ControlMessage m;
    m.header = unpackHeader(std::span<const uint8_t, kHeaderSize>(in.bytes.data(), kHeaderSize));
    m.payload.assign(in.bytes.begin() + kHeaderSize,
                     in.bytes.begin() + std::ptrdiff_t(in.received));
    restart(in);
    return m;
}

EventPtr takeEvent(Inbox& in) {
    EventPtr e = createEvent(int32_t(get32(in.bytes.data())), inboxAnnounced(in),
                             in.bytes.data() + kEventHeadSize);
    restart(in);
    return e;
}

std::vector<uint8_t> packEvent(const Event& event) {
    std::size_t n = event.length > 0 ? std::size_t(event.length) : 0;
    std::vector<uint8_t> wire(kEventHeadSize + n);
    put32(&wire[0], uint32_t(event.type));
    put32(&wire[4], uint32_t(event.length));
    if (n) std::memcpy(&wire[kEventHeadSize], event.data.get(), n);
    return wire;
}

bool outboxPut(Outbox& out, std::span<const uint8_t> bytes) {
    if (out.sent == out.bytes.size()) outboxClear(out);
    if (out.bytes.size() - out.sent + bytes.size() > kOutboxLimit) return false;
    // The written front goes once it is as large as what is left, so the queue stays compact.
    if (out.sent > 0 && out.sent >= out.bytes.size() - out.sent) {
        out.bytes.erase(out.bytes.begin(), out.bytes.begin() + std::ptrdiff_t(out.sent));
        out.sent = 0;
    }
    out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
    return true;
}

std::span<const uint8_t> outboxPending(const Outbox& out) {
    return {out.bytes.data() + out.sent, out.bytes.size() - out.sent};
}

void outboxSent(Outbox& out, std::size_t count) {
    out.sent += std::min(count, out.bytes.size() - out.sent);
    if (out.sent == out.bytes.size()) outboxClear(out);
}

void outboxClear(Outbox& out) {
    out.bytes.clear();
    out.sent = 0;
}
