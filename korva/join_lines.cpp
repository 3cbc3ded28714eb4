// The lines of the join.
#include "korva/join_lines.h"

#include <array>
#include <vector>

namespace korva {

namespace {

// Each byte becomes two lower-case digits, high nibble first: 0x3C becomes "3c".
template <std::size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// Exactly 2N lower-case hex digits.
template <std::size_t N>
std::optional<std::array<uint8_t, N>> unhex(std::string_view text) {
    // Any length other than 2N fails, and so do upper-case digits, so each value has exactly one
    // accepted text; for N = 2, "0a1F" is refused.
    if (text.size() != 2 * N) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::array<uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = uint8_t(hi << 4 | lo);
    }
    return bytes;
}

// The words of a line "VERB w1 w2 ..." with exactly count words after the verb, single blanks.
std::optional<std::vector<std::string_view>> fields(std::string_view line, std::string_view verb,
                                                    std::size_t count) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    // The loop runs while at is at most the line's size, so a trailing blank or a double blank
    // yields an empty word that counts: "PROOF  ab" gives three words and fails a count of 1.
    while (at <= line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        found.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (found.size() != count + 1 || found[0] != verb) return std::nullopt;
    found.erase(found.begin());
    return found;
}

// The trailing blank separates the prefix from the joiner's challenge in hex.
constexpr std::string_view kSealedHello = "HELLO korva 1 SEALED ";

}  // namespace

Hello parseHello(std::string_view line) {
    // The exact open hello is checked first; a sealed hello begins with kHello but is longer, so
    // it never matches here.
    if (line == kHello) return OpenHello{};
    if (line.substr(0, kSealedHello.size()) != kSealedHello) return NotAHello{};
    // Everything after the prefix must be the challenge's hex alone; any extra text makes the line
    // NotAHello.
    auto c = unhex<seal::kChallengeSize>(line.substr(kSealedHello.size()));
    if (!c) return NotAHello{};
    return SealedHello{*c};
}

std::string sealedHello(const seal::Challenge& joiner) {
    return std::string(kSealedHello) + hex(joiner);
}

std::string proveLine(const Prove& p) {
    return "PROVE " + hex(p.challenge) + " " + hex(p.proof);
}

std::optional<Prove> parseProve(std::string_view line) {
    auto f = fields(line, "PROVE", 2);
    if (!f) return std::nullopt;
    auto c = unhex<seal::kChallengeSize>((*f)[0]);
    auto p = unhex<seal::kProofSize>((*f)[1]);
    if (!c || !p) return std::nullopt;
    return Prove{*c, *p};
}

std::string proofLine(const seal::Proof& proof) {
    return "PROOF " + hex(proof);
}

std::optional<seal::Proof> parseProof(std::string_view line) {
    auto f = fields(line, "PROOF", 1);
    if (!f) return std::nullopt;
    return unhex<seal::kProofSize>((*f)[0]);
}

std::string saltLine(const seal::Salt& salt) {
    return "SALT " + hex(salt);
}

std::optional<seal::Salt> parseSalt(std::string_view line) {
    auto f = fields(line, "SALT", 1);
    if (!f) return std::nullopt;
    return unhex<seal::kSaltSize>((*f)[0]);
}

std::string taggedLine(const seal::ChannelKey& key, seal::Role sender, uint64_t counter,
                       std::string_view line) {
    // The tag covers the line text, the sender's role and the counter, and follows after one
    // blank.
    return std::string(line) + " " + hex(seal::tagLine(key, sender, counter, line));
}

std::optional<std::string> untaggedLine(const seal::ChannelKey& key, seal::Role sender,
                                        uint64_t counter, std::string_view tagged) {
    // The split is at the last blank, since the line itself may hold blanks but the hex tag
    // cannot.
    const std::size_t blank = tagged.rfind(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto tag = unhex<seal::kLineTagSize>(tagged.substr(blank + 1));
    if (!tag) return std::nullopt;
    const std::string_view line = tagged.substr(0, blank);
    if (!seal::proofMatches(seal::tagLine(key, sender, counter, line), *tag)) return std::nullopt;
    return std::string(line);
}

std::string Channel::tag(std::string_view line) {
    // The counter is used and then advanced: the first line tagged goes with 0, the next with 1.
    return taggedLine(key_, self_, sent_++, line);
}

std::optional<std::string> Channel::open(std::string_view tagged) {
    const seal::Role other =
        self_ == seal::Role::Coordinator ? seal::Role::Joiner : seal::Role::Coordinator;
    auto line = untaggedLine(key_, other, received_, tagged);
    // received_ advances only when the tag checks, so the next line must carry the tag for the
    // counter that failed.
    if (line) ++received_;
    return line;
}

}  // namespace korva
