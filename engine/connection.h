// One connection's input, free of I/O: the message under way, assembled from whatever
// non-blocking reads deliver, and the bound of its output queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/event.h"
#include "engine/Event.h"
#include "lib/wire.h"

// What a connection carries: control messages (56-byte header, then the payload it announces)
// or framework Events (type and length, 4 bytes each, then the data).
enum class Framing : uint8_t { control, event };

// A message under way is partial until its last byte has come; broken when its head announces a
// length the engine does not take (control: above kMaxPayload; Event: one that
// framework::eventLengthFits refuses).
enum class Assembly : uint8_t { partial, whole, broken };

struct Inbox {
    explicit Inbox(Framing f = Framing::control) : framing(f) {}
    Framing framing;
    std::vector<uint8_t> bytes;  // head, then the data, as far as received (sized to what is due)
    std::size_t received = 0;
    Assembly state = Assembly::partial;
};

// Bytes still missing from the message under way: never past its end, 0 once whole or broken.
std::size_t inboxWants(const Inbox& in);
// Room for exactly the bytes wanted next; a read goes there, then inboxFilled counts it.
std::span<uint8_t> inboxRoom(Inbox& in);
Assembly inboxFilled(Inbox& in, std::size_t count);
// The same for bytes the caller already holds: takes as many as the message under way wants and
// returns how many that was.
std::size_t inboxFeed(Inbox& in, std::span<const uint8_t> bytes);
// True once the first byte of the message under way has come.
bool inboxStarted(const Inbox& in);
// True once the head (header or Event head) is whole.
bool inboxHeadDone(const Inbox& in);
// The length the head announces; only meaningful once the head is whole.
int32_t inboxAnnounced(const Inbox& in);

// A whole control message; the payload is empty for a length of 0 or less.
struct ControlMessage {
    ControlHeader header;
    std::vector<uint8_t> payload;
};

// The whole message in the inbox, which starts on the next one. Callers take only whole ones.
ControlMessage takeControlMessage(Inbox& in);
// The whole Event in the inbox, read by framework::readEvent.
EventPtr takeInboxEvent(Inbox& in);

// The bound of the bytes waiting to go out on one connection (an Outbox, common/peer_io.h): far
// above what a tool that reads its connection ever leaves waiting, so that only one that has
// stopped reading reaches it.
constexpr std::size_t kOutboxLimit = 256 * 1024;
