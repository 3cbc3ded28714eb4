// The framework's Events: their framing, their kinds, reading and building them, and the Event
// that switches the recorder feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/wire.h"

namespace framework {

// --- Framing ---------------------------------------------------------------------------------
// One Event on the channel between the framework and the engine: its type and the length of its
// data (32-bit big-endian each), then the data.
constexpr std::size_t kEventHeadSize = 8;
// The most data an Event may carry: the bound of a control message's payload, so that a reader
// never obtains a buffer larger than the engine's messages need.
constexpr int32_t kMaxEventData = kMaxPayload;

// Event types. The engine looks at the first data byte of an Event of any type.
constexpr int32_t kSessionEvent = 1;  // what the framework sends its session events as
constexpr int32_t kEchoEvent = 51;    // the engine returns it as it came, then acts on it

// One Event as read off the channel, or to be written to it.
struct EventFrame {
    int32_t type = 0;
    std::vector<uint8_t> data;
};

// A length the readers take: 0 to kMaxEventData.
bool eventLengthFits(int32_t length);
// The type and length of a whole head, as announced (the length not yet checked).
struct EventHead {
    int32_t type = 0;
    int32_t length = 0;
};
EventHead readEventHead(std::span<const uint8_t, kEventHeadSize> head);

// Whole: an Event is there (and `size` bytes make it); partial: not all of it has come yet;
// broken: its head announces a length the readers do not take.
enum class FrameStatus { Whole, Partial, Broken };
struct EventRead {
    FrameStatus status = FrameStatus::Partial;
    EventFrame event;       // when whole
    std::size_t size = 0;   // bytes of the whole Event, head included
    int32_t announced = 0;  // the head's length, once the head has come
};
// Reads the Event at the front of bytes. Pure: the program, its tests and a fuzz harness call it.
EventRead readEvent(std::span<const uint8_t> bytes);
// Takes the next whole Event off the front of a stream buffer; the buffer keeps the bytes of an
// Event that is partial (and those of a broken one).
FrameStatus takeEvent(std::vector<uint8_t>& buffer, EventFrame& event);

// The wire form of an Event: head, then data. The caller keeps data within kMaxEventData.
std::vector<uint8_t> encodeEvent(int32_t type, std::span<const uint8_t> data);

// --- Kinds of session event: the first data byte ---------------------------------------------
// A new session: then this host's member number (counted from 1; 0: no local member) and the
// initiator's address.
constexpr uint8_t kNewSession = 0x3C;
// A member joins or leaves: then the member's address.
constexpr uint8_t kNewPart = 0x3D;
constexpr uint8_t kDeletePart = 0x3F;
// The engine is to shut down.
constexpr uint8_t kQuitEngine = 0x3E;
// Switches the recorder feed of the tools on the engine's host: then 1 for on, 0 for off.
constexpr uint8_t kRecordEvent = 0x40;

// Data of the session events. Addresses are as in in_addr.s_addr (network order) and travel
// first octet first.
std::vector<uint8_t> newSessionEvent(uint8_t number, uint32_t initiator);
// kNewPart or kDeletePart (or kNewSession before its member number is put in) with address.
std::vector<uint8_t> sessionEvent(uint8_t kind, uint32_t address);
std::vector<uint8_t> quitEvent();
std::vector<uint8_t> recordEvent(bool on);

// What the data of an Event asks for, read and checked.
struct SessionEvent {
    enum Kind : uint8_t {
        none,        // no data, or a first byte that selects nothing
        newSession,  // number and hostAddress (the initiator) set
        newPart,     // hostAddress set
        deletePart,  // hostAddress set
        quit,
        tooShort,  // a selector without the bytes it needs
        noSlot,    // a new session whose member number has no slot in the member table
        record,    // recording set
    };
    Kind kind = none;
    uint8_t selector = 0;      // the first data byte, when there is one
    int number = 0;            // this host's member number, counted from 1; 0: none
    uint32_t hostAddress = 0;  // as in in_addr.s_addr (network order)
    bool recording = false;    // the feed asked for by a record event
};

// Reads an Event's data. Member numbers 0 to kMaxMembers fit the table (0: no local member); the
// address bytes are taken unaligned, first octet first. A record event's byte 1 must be 0 or 1;
// any other value selects nothing. Bytes beyond those a kind needs are ignored.
SessionEvent readSessionEvent(std::span<const uint8_t> data);

}  // namespace framework
