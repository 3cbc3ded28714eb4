// What the coordinator tells a member host: the answer to its hello (WELCOME or REFUSED), and
// the joins, leaves and end of the session, applied to the member's table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korva/member_table.h"

namespace korva {

// The coordinator's answer to a joining host's hello:
//   WELCOME <own slot> <slot 0> <slot 1> ...   (each slot an address or "-")
//   REFUSED <reason>
struct Welcome {
    Table table;  // table.own() is the joining host's slot
};
struct Refused {
    std::string reason;  // printable
};
struct Malformed {
    std::string reason;
};
using Answer = std::variant<Welcome, Refused, Malformed>;
// self: the joining host's address, which the welcome must put in the slot it names.
Answer parseAnswer(std::string_view line, uint32_t self);

// A line from the coordinator to a member host: "JOIN <address>", "LEAVE <address>" or "QUIT".
struct CoordinatorLine {
    enum Kind { Join, Leave, Quit } kind;
    uint32_t address = 0;
};
std::optional<CoordinatorLine> parseCoordinatorLine(std::string_view line);

// What a coordinator's line did to a member host's table.
struct Outcome {
    enum Kind {
        Joined,   // address now holds slot
        Left,     // address no longer holds slot
        Ignored,  // no change; why says what was ignored
        Ended,    // the session ended
        Fatal,    // the table could no longer match the others': why says why
    } kind;
    int slot = -1;
    uint32_t address = 0;
    std::string why;
};
// Applies one line to the table. A line that is refused or fatal changes nothing.
Outcome applyCoordinatorLine(Table& table, std::string_view line);

}  // namespace korva
