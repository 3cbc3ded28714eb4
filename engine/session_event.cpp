// Session events in the data of the framework's Events.
#include "engine/session_event.h"

#include <cstring>

#include "lib/wire.h"

namespace {

// Data bytes a session event needs, selector included.
std::size_t neededBytes(uint8_t selector) {
    // Counts include the selector: selector, member number and 4 address bytes make 6; selector
    // and address make 5; a record needs its one flag byte more.
    switch (selector) {
        case KORVA_NEW_SESSION:
            return 6;
        case KORVA_NEW_PART:
        case KORVA_DELETE_PART:
            return 5;
        case KORVA_RECORD:
            return 2;
        default:
            return 1;
    }
}

}  // namespace

SessionEvent readSessionEvent(std::span<const uint8_t> data) {
    SessionEvent e;
    // Empty data gives kind none with selector 0.
    if (data.empty()) return e;
    e.selector = data[0];
    // A part event of 3 bytes is tooShort, and hostAddress stays 0.
    if (data.size() < neededBytes(e.selector)) {
        e.kind = SessionEvent::tooShort;
        return e;
    }
    switch (e.selector) {
        case KORVA_NEW_SESSION:
            e.number = data[1];
            std::memcpy(&e.hostAddress, &data[2], 4);
            // Numbers 0 to kMaxMembers pass; one above gives noSlot, with number and address still
            // filled in.
            e.kind = e.number <= kMaxMembers ? SessionEvent::newSession : SessionEvent::noSlot;
            break;
        case KORVA_NEW_PART:
        case KORVA_DELETE_PART:
            std::memcpy(&e.hostAddress, &data[1], 4);
            e.kind =
                e.selector == KORVA_NEW_PART ? SessionEvent::newPart : SessionEvent::deletePart;
            break;
        case KORVA_QUIT:
            e.kind = SessionEvent::quit;
            break;
        case KORVA_RECORD:
            // A flag byte of 2 or more leaves kind none, as does any selector not listed.
            if (data[1] <= 1) {
                e.kind = SessionEvent::record;
                e.recording = data[1] == 1;
            }
            break;
    }
    return e;
}
