// The framework channel: registration and the Event unit.
#include "engine/Event.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/connection.h"
#include "engine/links.h"
#include "lib/wire.h"

namespace {

// A failed system call in the words perror gives it.
Failure systemFailure(const char* what) {
    // errno is read here, so this must be called right after the failing call, before anything
    // else can change it.
    return failure(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Result<int> registerApp(int argc, char** argv) {
    // A wrong count is no system error: perror would add the stale "Success". The line still
    // begins as perror's did.
    if (argc != 5)
        return failure(
            "invalid arguments: usage: engine AID SID AT PORT (korva starts it; see engine(8))");
    // A null argv entry takes the perror form, which adds whatever errno holds at that moment.
    static const char* const missing[] = {"null AID argument", "null SID argument",
                                          "null AT argument", "null port argument"};
    int value[4];
    for (int i = 0; i < 4; ++i) {
        if (!argv[i + 1]) return systemFailure(missing[i]);
        // atoi gives 0 for text that is not a number, and that 0 is sent on without a check.
        value[i] = std::atoi(argv[i + 1]);
    }
    sockaddr_in korva{};
    korva.sin_family = AF_INET;
    // Connecting to the any-address reaches a listener on this host.
    korva.sin_addr.s_addr = htonl(INADDR_ANY);
    korva.sin_port = htons(uint16_t(value[3]));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return systemFailure("socket");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&korva), sizeof korva) != 0) {
        // The failure is built before close so that it reports connect's errno.
        Failure why = systemFailure("connect");
        close(fd);
        return why;
    }
    uint8_t registration[12];
    // Each value is packed into four bytes in put32's byte order.
    for (int i = 0; i < 3; ++i) put32(registration + 4 * i, uint32_t(value[i]));
    // Each value in a write of its own, as the framework has always been sent them.
    for (int i = 0; i < 3; ++i)
        if (writeFully(fd, registration + 4 * i, 4) < 0) {
            Failure why = systemFailure("write");
            close(fd);
            return why;
        }
    // The caller owns the connected descriptor.
    return fd;
}

// Exactly length bytes are copied from bytes. A length of 0 or less copies nothing but keeps the
// length field as given.
EventPtr createEvent(int32_t type, int32_t length, const uint8_t* bytes) {
    auto event = std::make_unique<Event>();
    event->type = type;
    event->length = length;
    std::size_t n = length > 0 ? std::size_t(length) : 0;
    event->data = std::make_unique<uint8_t[]>(n);
    if (n) std::memcpy(event->data.get(), bytes, n);
    return event;
}

// Taking the pointer by value is enough, since the Event is freed when the parameter goes out of
// scope.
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

std::vector<uint8_t> packEvent(const Event& event) {
    std::size_t n = event.length > 0 ? std::size_t(event.length) : 0;
    return framework::encodeEvent(event.type, {event.data.get(), n});
}

int sendEvent(int socket, const Event& event) {
    std::vector<uint8_t> wire = packEvent(event);
    if (writeFully(socket, wire.data(), wire.size()) < 0) {
        std::perror("write");
        return -1;
    }
    // The return value comes from the Event's own length, not from the number of bytes written.
    return event.length > 0 ? event.length : 4;
}

// Each pass reads exactly the bytes the inbox wants next, first the head and then the data it
// announces. inboxWants turns 0 once the Event is whole or broken, which ends the loop.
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
    EventPtr event = takeInboxEvent(in);
    // A failed echo is only reported by sendEvent, and the Event is still returned.
    if (event->type == framework::kEchoEvent) sendEvent(socket, *event);
    return event;
}
