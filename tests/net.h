// Network helpers for tests: private namespaces for fixed ports, loopback connections.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

// Moves the calling process into a new network namespace whose loopback is up, so that fixed
// ports are private to the test. Needs root.
inline void enterFreshNetns() {
    auto fail = [](const char* what) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    };
    if (unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET) (tests need root)");
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::strcpy(req.ifr_name, "lo");
    bool up = ioctl(s, SIOCGIFFLAGS, &req) == 0 &&
              (req.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &req) == 0);
    close(s);
    if (!up) fail("bringing lo up");
}

// A TCP connection over 127.0.0.1 on an ephemeral port: {connecting end, accepted end}, or
// {-1, -1} when it cannot be made.
inline std::array<int, 2> loopbackPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int client = -1, server = -1;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            server = accept(listener, nullptr, nullptr);
        if (server < 0) {
            close(client);
            client = -1;
        }
    }
    close(listener);
    return {client, server};
}
