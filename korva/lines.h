// korva's connections carry lines: taking a whole one off the input, and the longest taken.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace korva {

constexpr std::size_t kMaxLine = 1024;  // longest line korva reads, without its line end

// Takes the next whole line (without its '\n') off the front of buffer; none while there is no
// line end yet.
std::optional<std::string> takeLine(std::string& buffer);
// True when buffer holds more than a line's worth of bytes without a line end.
bool overlong(const std::string& buffer);

}  // namespace korva
