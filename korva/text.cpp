// Text from outside, read and shown.
#include "korva/text.h"

namespace korva {

// Only ' ' separates, so a tab stays inside a word; "a  b" gives {"a", "b"}, and an empty or
// all-blank line gives none.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        found.push_back(line.substr(at, end - at));
        at = end;
    }
    return found;
}

// Empty text, text longer than digits, or any non-digit gives none; leading zeros are accepted, so
// "007" gives 7.
std::optional<unsigned> number(std::string_view text, std::size_t digits) {
    if (text.empty() || text.size() > digits) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    return value;
}

std::string quoted(std::string_view text) {
    std::string q = "\"";
    q += printable(text);
    q += '"';
    return q;
}

// At most 200 bytes are shown, then "..." is added; each byte outside 0x20..0x7E becomes four
// characters, a newline showing as \x0a.
std::string printable(std::string_view text) {
    constexpr std::size_t kShown = 200;
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            shown += char(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 0xF];
        }
    }
    if (text.size() > kShown) shown += "...";
    return shown;
}

}  // namespace korva
