// The commands typed on korva's standard input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korva {

// A command typed on korva's standard input.
struct Command {
    enum Kind { Nothing, Quit, Echo, Join, Leave, Unknown } kind = Nothing;
    std::string text;  // the echo's text
    uint32_t address = 0;
};
Command parseCommand(std::string_view line);

}  // namespace korva
