// Session events: what the data of a framework Event asks of the session table, read and checked.
#pragma once

#include <cstdint>
#include <span>

constexpr unsigned char KORVA_NEW_SESSION = 0x3C;
constexpr unsigned char KORVA_NEW_PART = 0x3D;
constexpr unsigned char KORVA_QUIT = 0x3E;
constexpr unsigned char KORVA_DELETE_PART = 0x3F;
// Switches the recorder feed of the tools on this host: byte 1 is 1 for on, 0 for off.
constexpr unsigned char KORVA_RECORD = 0x40;

struct SessionEvent {
    enum Kind : uint8_t {
        none,        // no data, or a first byte that selects nothing
        newSession,  // number and hostAddress (the initiator) set
        newPart,     // hostAddress set
        deletePart,  // hostAddress set
        quit,
        tooShort,  // a selector without the bytes it needs
        noSlot,    // a new session whose member number has no slot in the member table
        record,    // recording set
    };
    Kind kind = none;
    uint8_t selector = 0;      // the first data byte, when there is one
    int number = 0;            // this host's member number, counted from 1; 0: none
    uint32_t hostAddress = 0;  // as in in_addr.s_addr (network order)
    bool recording = false;    // the feed asked for by a record event
};

// Reads an Event's data. Member numbers 0 to 20 fit the table (0: no local member); the address
// bytes are taken unaligned, first octet first. A record event's byte 1 must be 0 or 1; any other
// value selects nothing.
SessionEvent readSessionEvent(std::span<const uint8_t> data);
