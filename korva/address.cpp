// Host addresses as korva's lines write them.
#include "korva/address.h"

#include <arpa/inet.h>

#include "korva/text.h"

namespace korva {

std::optional<uint32_t> parseAddress(std::string_view text) {
    uint32_t host = 0;
    for (int part = 0; part < 4; ++part) {
        // The fourth part takes the rest of the text, so anything after it must pass as its digits
        // too.
        std::size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        std::string_view digits = text.substr(0, dot);
        std::optional<unsigned> value = number(digits, 3);
        // "0" passes but "010" does not; "256" fails the range check.
        if (!value || *value > 255 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        host = host << 8 | *value;
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return htonl(host);
}

bool isHostAddress(uint32_t address) {
    uint32_t first = ntohl(address) >> 24;
    // First octet 0 and everything from 224 up is refused; 223.x.x.x passes.
    return first != 0 && first < 224;
}

std::string dotted(uint32_t address) {
    uint32_t host = ntohl(address);
    return std::to_string(host >> 24) + "." + std::to_string(host >> 16 & 0xFF) + "." +
           std::to_string(host >> 8 & 0xFF) + "." + std::to_string(host & 0xFF);
}

}  // namespace korva
