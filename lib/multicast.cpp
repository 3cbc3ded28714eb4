// UDP multicast: joining and leaving the session group.
#include "lib/multicast.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::atomic<int> multicast{1};
int debug = 0;
McastGroup mcast;

namespace {

// Joining and leaving differ only in the option; a failure ends the process either way, each
// with its own report.
bool changeMembership(int socket, const McastGroup& group, bool join) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = inet_addr(group.address);
    if (request.imr_multiaddr.s_addr == INADDR_NONE) {
        if (join)
            std::perror("inet_addr");
        else
            std::fputs("error in inet_addr\n", stdout);
    }
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(socket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                      sizeof request) == 0;
}

bool setByte(int socket, int option, int value) {
    unsigned char byte = static_cast<unsigned char>(value);
    return setsockopt(socket, IPPROTO_IP, option, &byte, sizeof byte) == 0;
}

}  // namespace

void map_mcast_address(McastGroup& group, int sessionId) {
    std::memset(group.address, 0, sizeof group.address);
    std::snprintf(group.address, sizeof group.address, "225.0.0.%i", sessionId);
}

void reusePort(int socket) {
    int on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        std::fputs("error in setsockopt,SO_REUSEPORT \n", stdout);
        std::exit(-1);
    }
}

void setTTLvalue(int socket, int ttl) {
    if (!setByte(socket, IP_MULTICAST_TTL, ttl)) std::fputs("error in setting ttl value\n", stdout);
}

void setLoopback(int socket, int loop) {
    if (!setByte(socket, IP_MULTICAST_LOOP, loop))
        std::fputs("error in disabling loopback\n", stdout);
}

void joinGroup(int socket, McastGroup& group) {
    if (!changeMembership(socket, group, true)) {
        std::perror("joinGroup");
        std::exit(-1);
    }
    group.joined = true;
}

void leaveGroup(int socket, McastGroup& group) {
    if (!changeMembership(socket, group, false)) {
        std::fputs("error in leaving group \n", stdout);
        std::exit(-1);
    }
    group.joined = false;
}

// Prints whether the host can take part in multicast: it can when any IPv4 interface has the
// multicast flag.
void checkMulticast(int socket) {
    alignas(ifreq) char buffer[4096];
    ifconf conf{};
    conf.ifc_len = sizeof buffer;
    conf.ifc_buf = buffer;
    bool supported = false;
    if (ioctl(socket, SIOCGIFCONF, &conf) != 0) {
        std::fputs("Conf retrieve error\n", stdout);
    } else {
        int count = conf.ifc_len / int(sizeof(ifreq));
        for (int i = 0; i < count; ++i) {
            ifreq request = conf.ifc_req[i];
            if (request.ifr_addr.sa_family != AF_INET) continue;
            if (ioctl(socket, SIOCGIFFLAGS, &request) != 0) {
                std::fputs("Flags error\n", stdout);
                continue;
            }
            if (request.ifr_flags & IFF_MULTICAST) supported = true;
        }
    }
    std::fputs(supported ? "Supporting multicast\n" : "Not supporting multicast\n", stdout);
}

void initMulticast(int socket, int sessionId, int port, sockaddr_in& groupAddr) {
    checkMulticast(socket);
    // A new local member may name another session: the earlier group is left first, so that
    // a repeated join of the same group is not refused.
    if (mcast.joined) leaveGroup(socket, mcast);
    map_mcast_address(mcast, sessionId);
    if (debug)
        std::fprintf(stderr, "process joining multicast group %s:%d \n", mcast.address, port);
    mcast.port = port;
    groupAddr = {};
    groupAddr.sin_family = AF_INET;
    groupAddr.sin_port = htons(uint16_t(port));
    groupAddr.sin_addr.s_addr = inet_addr(mcast.address);
    reusePort(socket);
    setTTLvalue(socket, 128);
    setLoopback(socket, 0);
    joinGroup(socket, mcast);
}

void closeMulticast(int socket) {
    leaveGroup(socket, mcast);
}
