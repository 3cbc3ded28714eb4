// Private network namespaces for tests that need fixed ports.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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
