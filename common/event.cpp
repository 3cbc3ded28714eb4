// The framework's Events: framing, kinds, reading and building them.
#include "common/event.h"

#include <algorithm>
#include <cstring>

namespace framework {

namespace {

// Data bytes a session event needs, selector included.
std::size_t neededBytes(uint8_t selector) {
    // The selector plus the fields readSessionEvent reads: a new session has a number and a
    // four-byte address (6 bytes), a part event only the address (5), a record event a flag (2).
    // Quit and unknown selectors need just the selector.
    switch (selector) {
        case kNewSession:
            return 6;
        case kNewPart:
        case kDeletePart:
            return 5;
        case kRecordEvent:
            return 2;
        default:
            return 1;
    }
}

}  // namespace

// The length is read as a signed 32-bit value, so a head field of 0xFFFFFFFF arrives as -1 and is
// refused here.
bool eventLengthFits(int32_t length) {
    return length >= 0 && length <= kMaxEventData;
}

EventHead readEventHead(std::span<const uint8_t, kEventHeadSize> head) {
    return {int32_t(get32(&head[0])), int32_t(get32(&head[4]))};
}

// Three outcomes: too few bytes (status keeps its default, nothing taken), Broken for an
// impossible length, or Whole with the event and its full size.
EventRead readEvent(std::span<const uint8_t> bytes) {
    EventRead r;
    if (bytes.size() < kEventHeadSize) return r;
    EventHead head = readEventHead(bytes.first<kEventHeadSize>());
    r.announced = head.length;
    // The announced length is kept even for a broken frame, so the caller can report what arrived.
    if (!eventLengthFits(head.length)) {
        r.status = FrameStatus::Broken;
        return r;
    }
    std::size_t whole = kEventHeadSize + std::size_t(head.length);
    if (bytes.size() < whole) return r;
    r.status = FrameStatus::Whole;
    r.size = whole;
    r.event.type = head.type;
    r.event.data.assign(bytes.begin() + kEventHeadSize, bytes.begin() + std::ptrdiff_t(whole));
    return r;
}

// Removes the frame from the front of buffer only when it is whole; on any other status buffer is
// left untouched, and a Broken frame stays at its front.
FrameStatus takeEvent(std::vector<uint8_t>& buffer, EventFrame& event) {
    EventRead r = readEvent(buffer);
    if (r.status != FrameStatus::Whole) return r.status;
    event = std::move(r.event);
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(r.size));
    return FrameStatus::Whole;
}

// Lays out the head as readEventHead reads it: type in bytes 0 to 3, data length in bytes 4 to 7.
std::vector<uint8_t> encodeEvent(int32_t type, std::span<const uint8_t> data) {
    std::vector<uint8_t> bytes(kEventHeadSize + data.size());
    put32(&bytes[0], uint32_t(type));
    put32(&bytes[4], uint32_t(data.size()));
    std::copy(data.begin(), data.end(), bytes.begin() + kEventHeadSize);
    return bytes;
}

std::vector<uint8_t> sessionEvent(uint8_t kind, uint32_t address) {
    // Copies the address's four bytes in memory order; readSessionEvent copies them back the same
    // way with memcpy.
    const auto* a = reinterpret_cast<const uint8_t*>(&address);
    return {kind, a[0], a[1], a[2], a[3]};
}

std::vector<uint8_t> newSessionEvent(uint8_t number, uint32_t initiator) {
    std::vector<uint8_t> data = sessionEvent(kNewSession, initiator);
    // The number goes right after the selector, giving {kind, number, a0, a1, a2, a3}, the six
    // bytes neededBytes asks for.
    data.insert(data.begin() + 1, number);
    return data;
}

std::vector<uint8_t> quitEvent() {
    return {kQuitEngine};
}

std::vector<uint8_t> recordEvent(bool on) {
    return {kRecordEvent, uint8_t(on ? 1 : 0)};
}

// Empty data returns the default event; data shorter than its selector needs gives tooShort, and
// an unknown selector keeps the default kind.
SessionEvent readSessionEvent(std::span<const uint8_t> data) {
    SessionEvent e;
    if (data.empty()) return e;
    e.selector = data[0];
    if (data.size() < neededBytes(e.selector)) {
        e.kind = SessionEvent::tooShort;
        return e;
    }
    switch (e.selector) {
        case kNewSession:
            e.number = data[1];
            std::memcpy(&e.hostAddress, &data[2], 4);
            // A number above kMaxMembers gives noSlot instead of newSession, with the number and
            // address still filled in.
            e.kind = e.number <= kMaxMembers ? SessionEvent::newSession : SessionEvent::noSlot;
            break;
        case kNewPart:
        case kDeletePart:
            std::memcpy(&e.hostAddress, &data[1], 4);
            e.kind = e.selector == kNewPart ? SessionEvent::newPart : SessionEvent::deletePart;
            break;
        case kQuitEngine:
            e.kind = SessionEvent::quit;
            break;
        case kRecordEvent:
            // A flag other than 0 or 1 leaves the kind at its default, so the event is not taken
            // as a record event.
            if (data[1] <= 1) {
                e.kind = SessionEvent::record;
                e.recording = data[1] == 1;
            }
            break;
    }
    return e;
}

}  // namespace framework
