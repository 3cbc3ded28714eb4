// Handling of the framework's Events.
#include "engine/korva_procs.h"

#include <cstdio>

#include "engine/control_clbks.h"

namespace {

// Builds the member record for a host named in a framework event; the handle is left to the
// callbacks, which set it to 0 for a new session and to the lowest free handle for a new
// participant.
MemberRecord frameworkMember(uint32_t hostAddress) {
    MemberRecord record;
    setName(record.userName, "user");
    record.hostAddress = hostAddress;
    return record;
}

}  // namespace

// Decodes the Event's data with framework::readSessionEvent and dispatches on its kind; a quit
// only sets the returned action, leaving the shutdown to the caller.
KorvaAction handleKorvaEvent(const Event& event) {
    using framework::SessionEvent;
    std::vector<uint8_t> data = getData(event);
    SessionEvent e = framework::readSessionEvent(data);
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
            // The member number is counted from 1: zefSessionNewFromServer makes number 1 the
            // local member index 0.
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
            // Asking for the feed state already in force sends the tools nothing.
            setRecording(e.recording);
            break;
    }
    std::fflush(stdout);
    return action;
}
