// korva's side of the framework channel: how an Event is framed, and the kinds korva sends.
// Everything korva knows of the Event format is here, so that it can follow a shared definition
// by a change in this one file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korva {

// The Event type of the session's Events (the engine ignores it) and of echoes.
constexpr int32_t kSessionEvent = 1;
constexpr int32_t kEchoEvent = 51;

// One Event on the framework channel: type and length (32-bit big-endian each), then the data.
struct EventFrame {
    int32_t type = 0;
    std::vector<uint8_t> data;
};
std::vector<uint8_t> encodeEvent(int32_t type, std::span<const uint8_t> data);
// Takes the next whole Event off the front of buffer. Partial: not all there yet. Broken: a
// length below 0 or above kMaxPayload.
enum class FrameStatus { Whole, Partial, Broken };
FrameStatus takeEvent(std::vector<uint8_t>& buffer, EventFrame& event);

// The first data byte of a session Event: what it does.
constexpr uint8_t kNewSession = 0x3C, kNewPart = 0x3D, kQuitEngine = 0x3E, kDeletePart = 0x3F;
// A session Event's data: its kind, then the address (network order) it is about.
std::vector<uint8_t> sessionEvent(uint8_t kind, uint32_t address);
// First data byte of the Event that switches the recorder feed of the engine's tools; the second
// byte is 1 for on, 0 for off.
constexpr uint8_t kRecordEvent = 0x40;

}  // namespace korva
