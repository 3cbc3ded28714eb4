// The framework channel: registration with Korva and the Event unit with its framing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

constexpr int32_t EVENT_TAG = 30;
constexpr int32_t EVENT_ECHO = 51;

struct Event {
    int32_t type = 0;
    int32_t length = 0;
    std::unique_ptr<uint8_t[]> data;
};
using EventPtr = std::unique_ptr<Event>;

// Connects to Korva's port on this host and sends AID, SID and AT; exits (status 0) on failure.
int registerApp(int argc, char** argv);

EventPtr createEvent(int32_t type, int32_t length, const uint8_t* bytes);
void destroyEvent(EventPtr event);
int32_t getType(const Event& event);
int32_t getLen(const Event& event);
// A copy of the Event's data that belongs to the caller.
std::vector<uint8_t> getData(const Event& event);

// Writes the Event (blocking, in one piece) and returns its data length, or 4 when it has no
// data; a failed write ends the process (status 0). The loop queues its echoes instead.
int sendEvent(int socket, const Event& event);
// Reads one Event (blocking) and echoes it when it is an EVENT_ECHO; null when it cannot be read,
// including a length that is negative or beyond kMaxPayload. The loop assembles Events without
// blocking instead (engine/connection).
EventPtr receiveEvent(int socket);
