// The receive work of the audio tool: a bounded batch of control messages and datagrams.
#include "audio/receive.h"

#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "audio/Plugin_procs.h"
#include "lib/rtp.h"

namespace {

constexpr int kReceiveBufferBytes = 1 << 20;

}  // namespace

bool receiveBatch(ZefApp* app, long pollMicroseconds) {
    for (int round = 0; round < kReceiveBatch; ++round) {
        fd_set set;
        // The library names the engine socket as the highest; the data socket may be higher.
        int top = std::max(zefAppGetFD(app, set), app->dataSocket);
        timeval poll{0, round == 0 ? pollMicroseconds : 0};
        if (select(top + 1, &set, nullptr, nullptr, &poll) <= 0) return round > 0;
        zefAppProcessIncoming(app, set);
        std::unique_ptr<uint8_t[]> buffer;
        int length = zefAppGetData(app, set, buffer);
        if (length >= int(kRtpHeaderSize))
            ProcessPluginMessage(buffer.get(), buffer.get() + kRtpHeaderSize,
                                 length - int(kRtpHeaderSize));
    }
    return true;
}

void enlargeReceiveBuffer(ZefApp* app) {
    int bytes = kReceiveBufferBytes;
    setsockopt(app->dataSocket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}
