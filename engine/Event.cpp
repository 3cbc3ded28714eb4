// The framework channel: registration and Event framing.
#include "engine/Event.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/connection.h"
#include "engine/daemon.h"
#include "lib/wire.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(0);
}

int writeInt(int socket, int32_t value) {
    uint8_t bytes[4];
    put32(bytes, uint32_t(value));
    if (writeFully(socket, bytes, sizeof bytes) < 0) fail("write");
    return 4;
}

}  // namespace

int registerApp(int argc, char** argv) {
    // A wrong count is no system error: perror would add the stale "Success". The line still
    // begins as perror's did.
    if (argc != 5) {
        std::fputs(
            "invalid arguments: usage: engine AID SID AT PORT (korva starts it; see "
            "engine(8))\n",
            stderr);
        std::exit(0);
    }
    static const char* const missing[] = {"null AID argument", "null SID argument",
                                          "null AT argument", "null port argument"};
    int value[4];
    for (int i = 0; i < 4; ++i) {
        if (!argv[i + 1]) fail(missing[i]);
        value[i] = std::atoi(argv[i + 1]);
    }
    sockaddr_in korva{};
    korva.sin_family = AF_INET;
    korva.sin_addr.s_addr = htonl(INADDR_ANY);
    korva.sin_port = htons(uint16_t(value[3]));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&korva), sizeof korva) != 0) fail("connect");
    for (int i = 0; i < 3; ++i) writeInt(fd, value[i]);
    return fd;
}

EventPtr createEvent(int32_t type, int32_t length, const uint8_t* bytes) {
    auto event = std::make_unique<Event>();
    event->type = type;
    event->length = length;
    std::size_t n = length > 0 ? std::size_t(length) : 0;
    event->data = std::make_unique<uint8_t[]>(n);
    if (n) std::memcpy(event->data.get(), bytes, n);
    return event;
}

void destroyEvent(EventPtr) {}

int32_t getType(const Event& event) {
    return event.type;
}
int32_t getLen(const Event& event) {
    return event.length;
}

std::vector<uint8_t> getData(const Event& event) {
    std::size_t n = event.length > 0 ? std::size_t(event.length) : 0;
    return {event.data.get(), event.data.get() + n};
}

int sendEvent(int socket, const Event& event) {
    std::vector<uint8_t> wire = packEvent(event);
    if (writeFully(socket, wire.data(), wire.size()) < 0) fail("write");
    return event.length > 0 ? event.length : 4;
}

EventPtr receiveEvent(int socket) {
    Inbox in(Framing::event);
    while (std::size_t wants = inboxWants(in)) {
        std::span<uint8_t> room = inboxRoom(in);
        if (readAll(socket, room.data(), int(wants)) != 1) return nullptr;
        inboxFilled(in, wants);
    }
    if (in.state == Assembly::broken) {
        std::fprintf(stderr, "Engine: Korva event length %d out of range\n", inboxAnnounced(in));
        return nullptr;
    }
    EventPtr event = takeEvent(in);
    if (event->type == EVENT_ECHO) sendEvent(socket, *event);
    return event;
}
