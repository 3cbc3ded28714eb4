// The lines of the join: the hellos, and the sealed join's proofs, salt and tagged lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/seal.h"

namespace korva {

constexpr std::string_view kHello = "HELLO korva 1";

// A joining korva and the coordinator each prove that they know the join code, over a challenge
// of each side, without sending it; the coordinator proves first, so a joiner tells a false
// coordinator nothing. Lines:
//   joiner:       HELLO korva 1 SEALED <joiner challenge>
//   coordinator:  PROVE <coordinator challenge> <coordinator proof>      (or REFUSED <reason>)
//   joiner:       PROOF <joiner proof>
//   coordinator:  SALT <session salt>, then WELCOME as in an open session (or REFUSED <reason>)
// Bytes travel as lower-case hex. Both sides derive the session key from the code and the salt.
// The proofs cover both challenges and both hosts' addresses on the connection; every line from
// SALT on, both ways, is tagged (Channel below).

// What a connection's first line asks for.
struct OpenHello {};
struct SealedHello {
    seal::Challenge challenge;
};
struct NotAHello {};
using Hello = std::variant<OpenHello, SealedHello, NotAHello>;
Hello parseHello(std::string_view line);
std::string sealedHello(const seal::Challenge& joiner);

struct Prove {
    seal::Challenge challenge;
    seal::Proof proof;
};
std::string proveLine(const Prove& prove);
std::optional<Prove> parseProve(std::string_view line);
std::string proofLine(const seal::Proof& proof);
std::optional<seal::Proof> parseProof(std::string_view line);
std::string saltLine(const seal::Salt& salt);
std::optional<seal::Salt> parseSalt(std::string_view line);

// The lines after the proofs, both ways, each with its tag: "<line> <tag in hex>". One side's
// end of a connection: what it sends is tagged with its own role and counter, what it reads must
// check under the other side's role and the next counter.
class Channel {
  public:
    Channel(const seal::ChannelKey& key, seal::Role self) : key_(key), self_(self) {}
    std::string tag(std::string_view line);
    // The line without its tag, or none when the tag does not check (the counter then stays).
    std::optional<std::string> open(std::string_view tagged);

  private:
    seal::ChannelKey key_;
    seal::Role self_;
    uint64_t sent_ = 0, received_ = 0;
};
std::string taggedLine(const seal::ChannelKey& key, seal::Role sender, uint64_t counter,
                       std::string_view line);
std::optional<std::string> untaggedLine(const seal::ChannelKey& key, seal::Role sender,
                                        uint64_t counter, std::string_view tagged);

}  // namespace korva
