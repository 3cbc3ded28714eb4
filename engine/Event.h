// The framework channel: registration with Korva and the Event unit; the framing, the kinds and
// their checks are the framework's (common/event.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/event.h"
#include "common/result.h"

struct Event {
    int32_t type = 0;
    int32_t length = 0;
    std::unique_ptr<uint8_t[]> data;
};
using EventPtr = std::unique_ptr<Event>;

// Connects to Korva's port on this host (argv: AID SID AT PORT) and sends AID, SID and AT; the
// channel's descriptor, or why it could not be opened in the words engine(8) shows (perror form
// for a failed system call).
Result<int> registerApp(int argc, char** argv);

EventPtr createEvent(int32_t type, int32_t length, const uint8_t* bytes);
void destroyEvent(EventPtr event);
int32_t getType(const Event& event);
int32_t getLen(const Event& event);
// A copy of the Event's data that belongs to the caller.
std::vector<uint8_t> getData(const Event& event);
// An Event's wire form: type, length, data.
std::vector<uint8_t> packEvent(const Event& event);

// Writes the Event (blocking, in one piece) and returns its data length, or 4 when it has no
// data; -1 after a failed write (reported in perror form). The loop queues its echoes instead.
int sendEvent(int socket, const Event& event);
// Reads one Event (blocking) and echoes it when it is a framework::kEchoEvent; null when it
// cannot be read, including a length that is negative or beyond framework::kMaxEventData. The
// loop assembles Events without blocking instead (engine/connection).
EventPtr receiveEvent(int socket);
