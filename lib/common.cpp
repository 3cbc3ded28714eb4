// Control messages, client flavour.
#include "lib/common.h"

#include <arpa/inet.h>

#include "lib/host.h"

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

int readControlMessage(int fd, ControlHeader& header, std::vector<uint8_t>& payload) {
    payload.clear();
    int r = readMsgHeader(fd, header);
    if (r != 1) return r;
    if (header.length > kMaxPayload) return 0;
    if (header.length <= 0) return 1;
    payload.resize(std::size_t(header.length));
    return readAll(fd, payload.data(), header.length);
}

ControlHeader clientHeader(int tag, int length) {
    ControlHeader h;
    h.tag = uint8_t(tag);
    setName(h.sender.userName, loginName());
    h.sender.hostAddress = ownHostAddress();
    h.length = length;
    return h;
}

sockaddr_in ipv4Address(uint32_t address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(uint16_t(port));
    return a;
}
