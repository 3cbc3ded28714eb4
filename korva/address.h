// Host addresses as korva's lines write them: dotted quads, and which of them name one host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

// Exactly a dotted quad ("10.30.0.1": four decimal numbers 0..255 without leading zeros); the
// address in network order. Nothing else is taken: no NUL, blank, sign or trailing byte.
std::optional<uint32_t> parseAddress(std::string_view text);
// Whether an address (network order) can be one member's host: not 0.x.x.x, not a multicast
// group, not the reserved or broadcast range from 240.0.0.0 on.
bool isHostAddress(uint32_t address);
std::string dotted(uint32_t address);

}  // namespace korva
