// Handling of the framework's Events.
#include "engine/korva_procs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/Event.h"
#include "engine/control_clbks.h"
#include "engine/daemon.h"

namespace {

// Data bytes a session event needs, selector included.
std::size_t neededBytes(uint8_t selector) {
    switch (selector) {
        case KORVA_NEW_SESSION:
            return 6;
        case KORVA_NEW_PART:
        case KORVA_DELETE_PART:
            return 5;
        default:
            return 1;
    }
}

}  // namespace

void handleKorvaMsg(int socket) {
    EventPtr event = receiveEvent(socket);
    if (!event) {
        std::fputs("Manager: error reading Korva message, exiting...", stdout);
        std::fflush(stdout);
        quitDaemon();
        std::exit(0);
    }
    std::vector<uint8_t> data = getData(*event);
    if (!data.empty()) {
        uint8_t selector = data[0];
        if (data.size() < neededBytes(selector)) {
            std::fprintf(stderr, "Engine: Korva event 0x%02X too short, ignored\n", selector);
        } else {
            MemberRecord record;
            setName(record.userName, "user");
            auto addressAt = [&](std::size_t at) {
                std::memcpy(&record.hostAddress, data.data() + at, 4);
            };
            switch (selector) {
                case KORVA_NEW_SESSION:
                    addressAt(2);
                    zefSessionNewFromServer(data[1], record);
                    break;
                case KORVA_NEW_PART:
                    addressAt(1);
                    zefSessionNewPartFromServer(record);
                    break;
                case KORVA_DELETE_PART:
                    addressAt(1);
                    zefSessionDeletePartFromServer(record);
                    break;
                case KORVA_QUIT:
                    quitDaemon();
                    std::exit(0);
            }
        }
    }
    std::fflush(stdout);
    destroyEvent(std::move(event));
}

void sendKorvaTag(int socket, int tag) {
    uint8_t byte = uint8_t(tag);
    EventPtr event = createEvent(EVENT_TAG, 1, &byte);
    sendEvent(socket, *event);
    destroyEvent(std::move(event));
}
