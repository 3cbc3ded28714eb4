// One connection's input: messages assembled from piecemeal reads.
#include "engine/connection.h"

#include <algorithm>
#include <cstring>

namespace {

std::size_t headSize(Framing framing) {
    return framing == Framing::control ? kHeaderSize : framework::kEventHeadSize;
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

// A control header with a length of 0 or less announces no payload, and may not announce more
// than kMaxPayload; an Event's length is the framework's to check.
bool acceptable(Framing framing, int32_t length) {
    if (framing == Framing::event) return framework::eventLengthFits(length);
    return length <= kMaxPayload;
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

EventPtr takeInboxEvent(Inbox& in) {
    framework::EventRead r =
        framework::readEvent(std::span<const uint8_t>(in.bytes.data(), in.received));
    restart(in);
    return createEvent(r.event.type, int32_t(r.event.data.size()), r.event.data.data());
}
