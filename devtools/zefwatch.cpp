// zefwatch: a stand-in media tool that attaches to the engine of this host and prints every
// control message the engine sends it, until it is told to quit or the engine goes away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "lib/common.h"
#include "lib/host.h"

namespace {

// inet_ntop formats the four bytes in their memory order, so the address must already be in
// network byte order.
std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

int main() {
    // With SIGPIPE ignored, a write to an engine that has closed the connection fails with an
    // error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in engine{};
    engine.sin_family = AF_INET;
    engine.sin_addr.s_addr = ownHostAddress();
    engine.sin_port = htons(kControlPort);
    if (connect(fd, reinterpret_cast<sockaddr*>(&engine), sizeof engine) != 0) {
        std::perror("zefwatch: connect to the engine");
        return 1;
    }
    ControlHeader attach;
    attach.tag = TAG_APP_ATTACH;
    uint8_t port[2];
    put16(port, 12567);
    // The attach message carries a two-byte port as its payload.
    sendControlMessage(fd, attach, port, sizeof port);
    for (;;) {
        ControlHeader h;
        // The loop ends at a read that does not complete or at a header announcing more than
        // kMaxPayload. Both end up printing that the engine is gone.
        if (readMsgHeader(fd, h) != 1 || h.length > kMaxPayload) break;
        // A length of 0 or less means there is no payload.
        std::vector<uint8_t> payload(h.length > 0 ? std::size_t(h.length) : 0);
        if (!payload.empty() && readAll(fd, payload.data(), int(payload.size())) != 1) break;
        // A member record that is too short falls through to the generic tag line.
        if (h.tag == TAG_ADD_MEMBER && payload.size() >= kMemberRecordSize) {
            MemberRecord m = unpackMember(
                std::span<const uint8_t, kMemberRecordSize>(payload.data(), kMemberRecordSize));
            std::printf("zefwatch: member %d added: %s at %s\n", m.handle,
                        std::string(nameIn(m.userName)).c_str(), dotted(m.hostAddress).c_str());
        } else if ((h.tag == TAG_DELETE_MEMBER || h.tag == TAG_LOCAL_MEMBER) &&
                   payload.size() >= 4) {
            // For both tags, the first four payload bytes are the member handle, read as signed.
            std::printf("zefwatch: %s %d\n",
                        h.tag == TAG_LOCAL_MEMBER ? "this host is member" : "member left:",
                        int32_t(get32(payload.data())));
        } else if (h.tag == TAG_QUIT) {
            std::printf("zefwatch: told to quit\n");
            return 0;
        } else {
            std::printf("zefwatch: message with tag %d\n", h.tag);
        }
        std::fflush(stdout);
    }
    std::printf("zefwatch: engine gone\n");
    return 0;
}
