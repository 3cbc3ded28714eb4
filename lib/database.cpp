// Recorder feed.
#include "lib/database.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "lib/host.h"

std::atomic<int> database{0};

namespace {

std::atomic<int> dbSocket{-1};
sockaddr_in dbAddr{};  // written only while no copy can be in flight (feed off)

// Copies in progress. A copy counts itself in before it looks at the switch, and a stop turns
// the switch off before it looks at the count, so the socket is never closed under a copy.
std::atomic<int> copiesInFlight{0};

}  // namespace

// Copies stop while the recorder is aimed, so that no copy reads the address or the socket
// while they change.
void quiesce() {
    database.store(0);
    while (copiesInFlight.load() > 0) std::this_thread::yield();
}

int dbInit(int localPort) {
    quiesce();
    dbAddr = {};
    dbAddr.sin_family = AF_INET;
    dbAddr.sin_port = htons(kRecorderPort);
    dbAddr.sin_addr.s_addr = ownHostAddress();
    int r = 1;
    if (dbSocket.load() < 0) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            std::fputs("Application: can't open socket\n", stderr);
            return 0;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(uint16_t(localPort));
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            std::fputs("Application: can't bind socket\n", stderr);
            r = 0;
        }
        dbSocket.store(fd);
    }
    if (r) database.store(1);
    return r;
}

void dbClose() {
    quiesce();
    int fd = dbSocket.exchange(-1);
    if (fd >= 0) close(fd);
}

int dbAdd(const uint8_t* buffer, int length) {
    copiesInFlight.fetch_add(1);
    int sent = 0;
    if (database.load()) {
        sent = sendto(dbSocket.load(), buffer, std::size_t(length), 0,
                      reinterpret_cast<const sockaddr*>(&dbAddr), sizeof dbAddr) == length;
        if (!sent) std::fputs("Application: database send error\n", stderr);
    }
    copiesInFlight.fetch_sub(1);
    return sent;
}
