// Text from outside, read and shown: the words of a line, bounded decimal numbers, and
// a peer's text made safe to print.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// Words separated by runs of blanks; any other byte belongs to a word.
std::vector<std::string_view> words(std::string_view line);
// A decimal number of at most digits digits, nothing else.
std::optional<unsigned> number(std::string_view text, std::size_t digits);

// Text from a peer made safe to print: bytes outside printable ASCII become \xNN, and a long
// text is cut.
std::string printable(std::string_view text);
// Outside text in double quotes, shown printable.
std::string quoted(std::string_view text);

}  // namespace korva
