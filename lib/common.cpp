// Control messages, client flavour.
#include "lib/common.h"

int readAll(int fd, void* buffer, int size) {
    return readFully(fd, buffer, size < 0 ? 0 : std::size_t(size));
}

int writeAll(int fd, const void* buffer, int size) {
    return writeFully(fd, buffer, size < 0 ? 0 : std::size_t(size));
}

int sendControlMessage(int fd, const ControlHeader& header, const void* payload, int length) {
    std::vector<uint8_t> message = packMessage(header, payload, length);
    writeAll(fd, message.data(), int(message.size()));
    return 1;
}

int readMsgHeader(int fd, ControlHeader& header) {
    std::array<uint8_t, kHeaderSize> wire;
    int r = readAll(fd, wire.data(), int(wire.size()));
    if (r == 1) header = unpackHeader(wire);
    return r;
}
