// Sealed sessions: the join code, the proofs of knowing it, the session key derived from it, the
// key file, and the sealing and opening of media datagrams (libsodium underneath).
//
// A sealed datagram is the RTP header in the clear, a random 24-byte nonce, then the payload
// encrypted with XChaCha20-Poly1305 (IETF) under the session key, with the header and the
// sender's IPv4 address as additional data and a 16-byte tag at the end. A datagram of an open
// session is the header and the plain payload, as before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace seal {

constexpr std::size_t kNonceSize = 24;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = kNonceSize + kTagSize;  // bytes a sealed datagram adds
constexpr std::size_t kKeySize = 32;

struct Key {
    std::array<uint8_t, kKeySize> bytes{};
};

// Reads a key file; refuses one that is not a regular file of exactly 32 bytes owned by this user,
// or that anybody else may read or write. nullopt with *error set (a short reason) when refused.
std::optional<Key> loadKeyFile(const std::string& path, std::string* error);

// The process's key, from the file named by the environment variable ZEF_KEY_FILE, read on the
// first call; nullopt when the variable is not set (open session). When the variable names a file
// that loadKeyFile refuses, the failure "session key file PATH: REASON", every call: the program
// says it with its own name and ends (a member of a sealed session must not fall back to plain
// datagrams).
const Result<std::optional<Key>>& processKey();

// datagram = header + nonce + sealed payload (payload.size() + kOverhead bytes beyond the header).
// sender: the IPv4 address (network order) of the host that sends it, sealed with the header: the
// datagram opens only as coming from that host, so one sent again from another address (a member
// who came later, with the handle of one who left) does not.
std::vector<uint8_t> sealDatagram(const Key& key, std::span<const uint8_t> header,
                                  std::span<const uint8_t> payload, uint32_t sender);

// Opens a sealed datagram whose RTP header is headerLength bytes, as sent by the host at sender;
// returns the header followed by the payload in the clear, or nullopt when it does not open
// (altered, sealed under another key or for another sender, shorter than headerLength +
// kOverhead).
std::optional<std::vector<uint8_t>> openDatagram(const Key& key, std::span<const uint8_t> datagram,
                                                 std::size_t headerLength, uint32_t sender);

// --- Replayed datagrams ----------------------------------------------------------------------
// A sealed datagram opens as often as it is sent, so a receiver keeps, per sender, what it has
// taken: a datagram whose RTP timestamp (the sender's millisecond clock, sealed as part of the
// header) lies more than kReplayAgeMs behind the newest one taken is too old, and one whose
// timestamp and sequence number match one taken within that time is a replay. A sender within
// its budget sends far fewer than kReplayMemory datagrams in kReplayAgeMs; should more come, a
// datagram no newer than the oldest one forgotten counts as too old.

constexpr int32_t kReplayAgeMs = 5000;
constexpr std::size_t kReplayMemory = 128;

struct ReplayWindow {
    bool started = false;
    uint32_t newest = 0;  // the newest timestamp taken
    bool forgot = false;  // some datagram has been forgotten
    uint32_t floor = 0;   // the newest timestamp forgotten
    std::size_t next = 0, count = 0;
    std::array<uint32_t, kReplayMemory> timestamps{};
    std::array<uint16_t, kReplayMemory> sequences{};
};

// True, remembering the datagram, when it is neither too old nor taken before.
bool freshDatagram(ReplayWindow& window, uint32_t timestamp, uint16_t sequence);

// The windows of a session's senders, by address: a member who leaves and comes back, or whose
// handle another host takes, is still held to what it sent before. At most capacity senders are
// remembered; beyond that the one heard from least recently is forgotten.
class ReplayBook {
  public:
    explicit ReplayBook(std::size_t capacity) : capacity_(capacity) {}
    // freshDatagram on the sender's window.
    bool fresh(uint32_t sender, uint32_t timestamp, uint16_t sequence);
    std::size_t size() const { return entries_.size(); }
    bool holds(uint32_t sender) const;

  private:
    struct Entry {
        uint32_t sender = 0;
        uint64_t used = 0;
        ReplayWindow window;
    };
    std::size_t capacity_;
    uint64_t clock_ = 0;
    std::vector<Entry> entries_;
};

// --- Join codes -----------------------------------------------------------------------------
// A code is written in the 32 symbols 0-9 A-Z without I L O U (5 bits each), in groups of four
// joined by '-': "7K2Q-M9PA-...". A freshly made code has kCodeSymbols symbols (100 bits).

constexpr std::size_t kCodeSymbols = 20;
constexpr std::size_t kMaxCodeSymbols = 64;

// A new code from the operating system's generator, in its readable form; drawn again in the rare
// case that codeWeakness refuses it.
std::string makeCode();

// The canonical form of a code as a person typed it: separators ('-', blanks) dropped, letters
// upper-cased, O read as 0 and I, L as 1. nullopt for a code with any other character, fewer
// than kCodeSymbols symbols (weaker than a made one) or more than kMaxCodeSymbols.
std::optional<std::string> canonicalCode(std::string_view typed);

// A code of enough symbols may still be easy to guess ("0000-0000-...", "AAAA..."): a canonical
// code with fewer than kMinDistinctSymbols different symbols, or one symbol more than
// kMaxRepeatedSymbols times in a row, is refused. The reason, or "" when the code is fine. Every
// code makeCode makes passes.
constexpr std::size_t kMinDistinctSymbols = 8;
constexpr std::size_t kMaxRepeatedSymbols = 4;
std::string codeWeakness(std::string_view canonical);

// The readable form of a canonical code (groups of four).
std::string readableCode(std::string_view canonical);

// --- Proofs of the code -----------------------------------------------------------------------

constexpr std::size_t kChallengeSize = 16;  // nonce each side contributes to a join
constexpr std::size_t kProofSize = 32;      // HMAC-SHA-256
constexpr std::size_t kSaltSize = 16;       // the coordinator's per-session value

using Challenge = std::array<uint8_t, kChallengeSize>;
using Proof = std::array<uint8_t, kProofSize>;
using Salt = std::array<uint8_t, kSaltSize>;

// Who is proving: the two proofs of one join differ, so neither side can echo the other's.
enum class Role { Coordinator, Joiner };

// Fresh random bytes (challenges, salts).
Challenge makeChallenge();
Salt makeSalt();

// What one join's proofs and its channel are bound to: both challenges and both hosts'
// addresses on that connection (network order), as each side sees them. A host in the middle
// sees other addresses than the two ends do, so a proof it passes on does not check.
struct Binding {
    Challenge coordinator{}, joiner{};
    uint32_t coordinatorAddress = 0, joinerAddress = 0;
};

// HMAC-SHA-256 keyed with the canonical code over the role and the binding.
Proof prove(std::string_view canonicalCode, Role role, const Binding& binding);

// --- The channel after the proofs -------------------------------------------------------------
// Every line after the proofs carries a tag: HMAC-SHA-256 under a key derived from the code and
// the binding, over the sending role, a counter of the lines that side has sent on the
// connection (from 0) and the line. A line altered, injected, dropped, replayed or reflected
// does not check.

constexpr std::size_t kChannelKeySize = 32;
constexpr std::size_t kLineTagSize = 32;
using ChannelKey = std::array<uint8_t, kChannelKeySize>;
using LineTag = std::array<uint8_t, kLineTagSize>;

ChannelKey channelKey(std::string_view canonicalCode, const Binding& binding);
LineTag tagLine(const ChannelKey& key, Role sender, uint64_t counter, std::string_view line);

// Compares in constant time.
bool proofMatches(const Proof& expected, std::span<const uint8_t> received);

// The session key: keyed BLAKE2b of the canonical code with the session's salt (never the code
// itself).
Key sessionKey(std::string_view canonicalCode, const Salt& salt);

}  // namespace seal
