// korva's side of the framework channel: Event framing.
#include "korva/event_frame.h"

#include <algorithm>

#include "lib/wire.h"

namespace korva {

// The frame is an 8-byte header, the type at offset 0 and the data length at offset 4, then the
// data; type 1 with 5 data bytes gives 13 bytes in all.
std::vector<uint8_t> encodeEvent(int32_t type, std::span<const uint8_t> data) {
    std::vector<uint8_t> bytes(8 + data.size());
    put32(&bytes[0], uint32_t(type));
    put32(&bytes[4], uint32_t(data.size()));
    std::copy(data.begin(), data.end(), bytes.begin() + 8);
    return bytes;
}

FrameStatus takeEvent(std::vector<uint8_t>& buffer, EventFrame& event) {
    // Both Partial returns leave buffer untouched, so the caller appends more bytes and calls
    // again.
    if (buffer.size() < 8) return FrameStatus::Partial;
    auto length = int32_t(get32(&buffer[4]));
    if (length < 0 || length > kMaxPayload) return FrameStatus::Broken;
    std::size_t whole = 8 + std::size_t(length);
    if (buffer.size() < whole) return FrameStatus::Partial;
    event.type = int32_t(get32(&buffer[0]));
    event.data.assign(buffer.begin() + 8, buffer.begin() + long(whole));
    // Only the frame just taken is erased, so bytes of a following Event stay at the front for the
    // next call.
    buffer.erase(buffer.begin(), buffer.begin() + long(whole));
    return FrameStatus::Whole;
}

std::vector<uint8_t> sessionEvent(uint8_t kind, uint32_t address) {
    // The address's bytes are copied in the order they lie in memory, so the caller passes it
    // already in network order.
    const auto* a = reinterpret_cast<const uint8_t*>(&address);
    return {kind, a[0], a[1], a[2], a[3]};
}

}  // namespace korva
