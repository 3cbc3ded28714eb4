// The framework channel: registration and Event framing.
#include "engine/Event.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    if (argc != 5) fail("invalid arguments");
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
    writeInt(socket, event.type);
    int written = writeInt(socket, event.length);
    if (event.length > 0) {
        if (writeFully(socket, event.data.get(), std::size_t(event.length)) < 0) fail("write");
        written = event.length;
    }
    return written;
}

EventPtr receiveEvent(int socket) {
    uint8_t head[8];
    if (readAll(socket, head, 4) != 1 || readAll(socket, head + 4, 4) != 1) return nullptr;
    int32_t type = int32_t(get32(head));
    int32_t length = int32_t(get32(head + 4));
    if (length < 0 || length > kMaxPayload) {
        std::fprintf(stderr, "Engine: Korva event length %d out of range\n", length);
        return nullptr;
    }
    std::vector<uint8_t> data(static_cast<std::size_t>(length));
    if (length > 0 && readAll(socket, data.data(), length) != 1) return nullptr;
    EventPtr event = createEvent(type, length, data.data());
    if (type == EVENT_ECHO) sendEvent(socket, *event);
    return event;
}
