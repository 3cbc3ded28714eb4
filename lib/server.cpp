// Session registry client: configuration, requests and the reply to the user list request.
#include "lib/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/common.h"
#include "lib/session.h"

char server_name[52] = {};
uint32_t server_id = 0;
sockaddr_in serv_addr{};
int serv_socket = -1;

namespace {

using Clock = std::chrono::steady_clock;

void closeServerSocket() {
    close(serv_socket);
    serv_socket = -1;
}

// Connects fd to address, giving up at deadline: a registry host that drops the connection
// request must not hold the manager up. True when connected; fd is blocking again either way.
bool connectBy(int fd, const sockaddr_in& address, Clock::time_point deadline) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            ready = left.count() > 0 ? poll(&p, 1, int(left.count())) : 0;
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t size = sizeof error;
        connected =
            ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    fcntl(fd, F_SETFL, flags);
    return connected;
}

}  // namespace

uint32_t serverInit() {
    // Each call states anew whether there is a registry: without one the address stays 0.
    server_id = 0;
    server_name[0] = '\0';
    const char* dir = std::getenv("ZEF_PATH");
    if (!dir) return 0;
    // A ZEF_PATH too long for the path buffer is not cut: a cut path would name another file.
    std::array<char, 104> path;
    int n = std::snprintf(path.data(), path.size(), "%s/servers.cfg", dir);
    if (n < 0 || std::size_t(n) >= path.size()) return 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.data(), "r"), std::fclose);
    if (!file) return 0;
    // At most 49 characters of the first line; its last character read is taken for the line
    // end and dropped.
    if (!std::fgets(server_name, 50, file.get())) {
        server_name[0] = '\0';
        return 0;
    }
    std::size_t length = std::strlen(server_name);
    if (length > 0) server_name[length - 1] = '\0';
    server_id = getHostID(server_name);
    return server_id;
}

int sendServerMessage(uint32_t address, int16_t tag, const void* payload, int length) {
    serv_socket = socket(AF_INET, SOCK_STREAM, 0);
    if (serv_socket < 0) {
        std::fputs("Manager: socket opening error\n", stderr);
        return -1;
    }
    serv_addr = ipv4Address(address, kRegistryPort);
    if (!connectBy(serv_socket, serv_addr, Clock::now() + kPeerDeadline)) {
        closeServerSocket();
        return -1;
    }
    sendControlMessage(serv_socket, clientHeader(tag, length), payload, length);
    return 1;
}

int serverSendMsg(int tag, const void* payload, int length) {
    // Address 0 would reach this host's own port 4998, not a registry.
    if (server_id == 0) return -1;
    return sendServerMessage(server_id, int16_t(tag), payload, length);
}

void serverAdd() {
    if (serverSendMsg(TAG_SERVER_ADD, nullptr, 0) == 1) closeServerSocket();
}

void serverDel() {
    if (serverSendMsg(TAG_SERVER_DELETE, nullptr, 0) == 1) closeServerSocket();
}

void zefServerUsers() {
    if (serverSendMsg(TAG_SERVER_USERS, nullptr, 0) != 1) return;
    readServerMsg();
    closeServerSocket();
}

void readServerMsg() {
    ControlHeader header;
    std::vector<uint8_t> payload;
    // A registry that has not answered in full by the deadline is given up on, like one that
    // closed.
    if (readControlMessageBy(serv_socket, header, payload, Clock::now() + kPeerDeadline) != 1)
        return;
    zefRegistryReplyHandle(header.tag, payload.data(), int(payload.size()));
}
