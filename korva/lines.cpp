// korva's connections carry lines.
#include "korva/lines.h"

namespace korva {

// Takes whole lines off the front of an input buffer, erasing each with its '\n'; overlong
// measures the first line, or the whole buffer when it holds no '\n', against kMaxLine.
std::optional<std::string> takeLine(std::string& buffer) {
    std::size_t end = buffer.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
}

bool overlong(const std::string& buffer) {
    std::size_t end = buffer.find('\n');
    return (end == std::string::npos ? buffer.size() : end) > kMaxLine;
}

}  // namespace korva
