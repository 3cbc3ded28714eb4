// Fuzzing what a sealed session reads from outside: the join's lines, sealed datagrams and the
// replay record. The first byte picks the part:
//   0: lines separated by '\n'; each is given to every reader of the join's lines. A line a reader
//      takes must be exactly what its writer makes of the value read: nothing is read loosely.
//      Each line is also read as a tagged line after the proofs.
//   1: a datagram: it must not open under the harness's key (a stranger cannot make one that
//      does); sealed as it is, it opens to itself from its sender, and altered in one byte, or
//      from another sender, it does not.
//   2: arrivals of one sender, 4 bytes each (a step of its clock, a sequence number): no
//      datagram is ever taken twice, and one newer than all before it and not seen is taken.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korva/join_lines.h"
#include "lib/seal.h"
#include "tests/fuzz/invariant.h"

using namespace korva;

namespace {

constexpr std::size_t kHeader = 12;  // an RTP header

// A line after the proofs: foreign bytes do not check (a stranger cannot tag a line); a line
// tagged opens to itself under the same role and counter only, and altered in one byte, not at
// all.
void taggedLines(std::string_view line) {
    static const seal::ChannelKey key = [] {
        seal::ChannelKey k;
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 5 + 3);
        return k;
    }();
    const auto joiner = seal::Role::Joiner, coordinator = seal::Role::Coordinator;
    check(!untaggedLine(key, joiner, 0, line), "a foreign line checked");
    const std::string tagged = taggedLine(key, joiner, 7, line);
    check(untaggedLine(key, joiner, 7, tagged) == std::string(line),
          "a tagged line did not open to itself");
    check(!untaggedLine(key, joiner, 8, tagged), "a line checked at another counter");
    check(!untaggedLine(key, coordinator, 7, tagged), "a line checked for the other side");
    if (line.empty()) return;
    std::string altered = tagged;
    altered[std::size_t(uint8_t(line[0])) % altered.size()] ^= 0x01;
    check(!untaggedLine(key, joiner, 7, altered), "an altered line checked");
}

void lines(std::string_view input) {
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        Hello hello = parseHello(line);
        if (auto* sealed = std::get_if<SealedHello>(&hello))
            check(sealedHello(sealed->challenge) == line, "a sealed hello read loosely");
        if (std::holds_alternative<OpenHello>(hello))
            check(line == kHello, "an open hello read loosely");
        if (auto p = parseProve(line)) check(proveLine(*p) == line, "a PROVE read loosely");
        if (auto p = parseProof(line)) check(proofLine(*p) == line, "a PROOF read loosely");
        if (auto s = parseSalt(line)) check(saltLine(*s) == line, "a SALT read loosely");
        taggedLines(line);
    }
}

seal::Key harnessKey() {
    seal::Key k;
    for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = uint8_t(i * 7 + 1);
    return k;
}

void datagram(const uint8_t* data, std::size_t size) {
    static const seal::Key key = harnessKey();
    const std::span<const uint8_t> bytes(data, size);
    constexpr uint32_t kSender = 0x0100000a, kOther = 0x0200000a;
    check(!seal::openDatagram(key, bytes, kHeader, kSender), "foreign bytes opened");
    if (size < kHeader) return;
    auto sealed = seal::sealDatagram(key, bytes.first(kHeader), bytes.subspan(kHeader), kSender);
    check(sealed.size() == size + seal::kOverhead, "a sealed datagram of the wrong size");
    auto opened = seal::openDatagram(key, sealed, kHeader, kSender);
    check(opened && opened->size() == size && std::memcmp(opened->data(), data, size) == 0,
          "a sealed datagram did not open to itself");
    check(!seal::openDatagram(key, sealed, kHeader, kOther),
          "a datagram opened for another sender");
    std::vector<uint8_t> altered = sealed;
    altered[data[0] % altered.size()] ^= uint8_t(1 << (data[1] % 8));
    check(!seal::openDatagram(key, altered, kHeader, kSender), "an altered datagram opened");
}

void arrivals(const uint8_t* data, std::size_t size) {
    seal::ReplayWindow window;
    std::set<std::pair<uint32_t, uint16_t>> taken;
    // The clock moves by signed steps from a base far from its wrap.
    uint32_t clock = 1u << 30;
    bool any = false;
    uint32_t newest = 0;
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
        clock += uint32_t(int32_t(int16_t(uint16_t(data[at] << 8 | data[at + 1]))));
        const uint16_t sequence = uint16_t(data[at + 2] << 8 | data[at + 3]);
        const bool newer = !any || int32_t(clock - newest) > 0;
        const bool seen = taken.count({clock, sequence}) > 0;
        const bool fresh = seal::freshDatagram(window, clock, sequence);
        check(!(fresh && seen), "a datagram was taken twice");
        check(!(newer && !seen && !fresh), "a new datagram was refused");
        if (fresh) {
            taken.insert({clock, sequence});
            if (newer) newest = clock;
            any = true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 3) {
        case 0:
            lines(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
            break;
        case 1:
            datagram(data + 1, size - 1);
            break;
        default:
            arrivals(data + 1, size - 1);
            break;
    }
    return 0;
}
