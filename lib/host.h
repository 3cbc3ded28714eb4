// This host's identity: its primary IPv4 address, whether an address is its own, the login name.
// Header-only so that the engine compiles it in without linking the client library.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace host_detail {

// Name of the interface that holds the IPv4 default route, or "" when there is none.
inline std::string defaultRouteInterface() {
    std::FILE* f = std::fopen("/proc/net/route", "r");
    if (!f) return {};
    char line[512];
    std::string found;
    if (std::fgets(line, sizeof line, f)) {  // column titles
        char iface[IF_NAMESIZE + 1];
        unsigned long dest = 0, gateway = 0, flags = 0, mask = 0;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "%16s %lx %lx %lx %*d %*d %*d %lx", iface, &dest, &gateway,
                            &flags, &mask) == 5 &&
                dest == 0 && mask == 0 && (flags & 0x1 /* RTF_UP */)) {
                found = iface;
                break;
            }
        }
    }
    std::fclose(f);
    return found;
}

}  // namespace host_detail

// The host's primary IPv4 address in network order: the address of the interface holding the
// default route, else of the first up non-loopback interface, else 127.0.0.1. Works where the
// host name does not resolve and inside a network namespace.
inline uint32_t ownHostAddress() {
    uint32_t result = htonl(INADDR_LOOPBACK);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    std::string routed = host_detail::defaultRouteInterface();
    const ifaddrs* firstUp = nullptr;
    const ifaddrs* onRoute = nullptr;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (!onRoute && !routed.empty() && routed == i->ifa_name) onRoute = i;
        if (!firstUp) firstUp = i;
    }
    if (const ifaddrs* pick = onRoute ? onRoute : firstUp)
        result = reinterpret_cast<const sockaddr_in*>(pick->ifa_addr)->sin_addr.s_addr;
    freeifaddrs(list);
    return result;
}

// True for a loopback address or an address held by one of this host's interfaces.
inline bool isOwnAddress(uint32_t address) {
    if ((ntohl(address) >> 24) == 127) return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool own = false;
    for (const ifaddrs* i = list; i && !own; i = i->ifa_next)
        own = i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
              reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address;
    freeifaddrs(list);
    return own;
}

// Name of the user running the process ("" when the user has no account entry).
inline std::string loginName() {
    if (const passwd* pw = getpwuid(geteuid())) return pw->pw_name;
    return {};
}
