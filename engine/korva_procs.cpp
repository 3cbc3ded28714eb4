// Handling of the framework's Events.
#include "engine/korva_procs.h"

#include <cstdio>
#include <cstdlib>

#include "engine/control_clbks.h"
#include "engine/daemon.h"

namespace {

MemberRecord frameworkMember(uint32_t hostAddress) {
    MemberRecord record;
    setName(record.userName, "user");
    record.hostAddress = hostAddress;
    return record;
}

}  // namespace

KorvaAction handleKorvaEvent(const Event& event) {
    std::vector<uint8_t> data = getData(event);
    SessionEvent e = readSessionEvent(data);
    KorvaAction action = KorvaAction::carryOn;
    switch (e.kind) {
        case SessionEvent::none:
            break;
        case SessionEvent::tooShort:
            std::fprintf(stderr, "Engine: Korva event 0x%02X too short, ignored\n", e.selector);
            break;
        case SessionEvent::noSlot:
            std::fprintf(stderr,
                         "Engine: Korva member number %d beyond the member table, ignored\n",
                         e.number);
            break;
        case SessionEvent::newSession:
            zefSessionNewFromServer(e.number, frameworkMember(e.hostAddress));
            break;
        case SessionEvent::newPart:
            zefSessionNewPartFromServer(frameworkMember(e.hostAddress));
            break;
        case SessionEvent::deletePart:
            zefSessionDeletePartFromServer(frameworkMember(e.hostAddress));
            break;
        case SessionEvent::quit:
            action = KorvaAction::quit;
            break;
        case SessionEvent::record:
            setRecording(e.recording);
            break;
    }
    std::fflush(stdout);
    return action;
}

void handleKorvaMsg(int socket) {
    EventPtr event = receiveEvent(socket);
    if (!event) {
        std::fputs("Manager: error reading Korva message, exiting...", stdout);
        std::fflush(stdout);
        quitDaemon();
        std::exit(0);
    }
    if (handleKorvaEvent(*event) == KorvaAction::quit) {
        quitDaemon();
        std::exit(0);
    }
    destroyEvent(std::move(event));
}

void sendKorvaTag(int socket, int tag) {
    uint8_t byte = uint8_t(tag);
    EventPtr event = createEvent(EVENT_TAG, 1, &byte);
    sendEvent(socket, *event);
    destroyEvent(std::move(event));
}
