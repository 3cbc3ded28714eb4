// Sealed sessions: join codes, proofs, the session key, the key file and sealed datagrams.
#include "lib/seal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace seal {
namespace {

// The symbol for the 5-bit value i is kAlphabet[i]; makeCode draws i uniformly from 0 to 31.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
static_assert(sizeof(kAlphabet) - 1 == 32);

// libsodium must be initialised once before use; sodium_init is safe to call again and from any
// thread.
void ready() {
    // A function-local static is initialised once, even when several threads make the first call
    // together; a failure aborts because no later call could work either.
    static const bool initialised = [] {
        if (sodium_init() < 0) {
            std::fputs("libsodium could not be initialised\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)initialised;
}

// The symbol a typed character stands for, or 0 for a separator, -1 for anything else.
int symbolOf(char c) {
    // Separators give 0, which no symbol character equals, so callers can tell the two apart by
    // value.
    if (c == '-' || c == ' ' || c == '\t') return 0;
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    // Folding O to 0 and I, L to 1 lets a misread code still give the same canonical form.
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'U') return -1;
    for (const char* p = kAlphabet; *p; ++p)
        if (*p == c) return c;
    return -1;
}

}  // namespace

std::optional<Key> loadKeyFile(const std::string& path, std::string* error) {
    auto refuse = [&](std::string reason) -> std::optional<Key> {
        if (error) *error = std::move(reason);
        return std::nullopt;
    };
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps open from waiting on a FIFO, which
    // the S_ISREG test then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return refuse(std::strerror(errno));
    struct stat st {};
    std::optional<Key> key;
    std::string reason;
    // The checks use fstat on the opened descriptor, so they describe the very file that is then
    // read.
    if (::fstat(fd, &st) != 0) {
        reason = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        reason = "owned by another user";
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        reason = "others may read or write it";
    } else if (st.st_size != off_t(kKeySize)) {
        reason = "not a key of 32 bytes";
    } else {
        Key k;
        std::size_t got = 0;
        // A read may return fewer bytes than asked; the loop retries on EINTR and stops at end of
        // file or an error, leaving got short.
        while (got < kKeySize) {
            const ssize_t n = ::read(fd, k.bytes.data() + got, kKeySize - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += std::size_t(n);
        }
        if (got == kKeySize)
            key = k;
        else
            reason = "could not be read whole";
        // The local copy is wiped; only the one inside the optional remains.
        sodium_memzero(k.bytes.data(), k.bytes.size());
    }
    ::close(fd);
    if (!key) return refuse(reason);
    return key;
}

const Result<std::optional<Key>>& processKey() {
    // Computed once on the first call; later calls return the same stored result, so a changed
    // variable or key file is not seen.
    static const Result<std::optional<Key>> key = []() -> Result<std::optional<Key>> {
        const char* path = std::getenv("ZEF_KEY_FILE");
        if (!path) return std::optional<Key>();
        std::string error;
        auto loaded = loadKeyFile(path, &error);
        if (!loaded) return failure(std::string("session key file ") + path + ": " + error);
        return loaded;
    }();
    return key;
}

namespace {

// The additional data of a sealed datagram: its header, then the sender's address.
class AdditionalData {
  public:
    // The inline array takes headers of up to 92 bytes plus the 4 address bytes; a longer header
    // goes to large_. Example: a 12-byte RTP header gives size 16, held inline.
    AdditionalData(std::span<const uint8_t> header, uint32_t sender) : size_(header.size() + 4) {
        uint8_t* at =
            size_ <= small_.size() ? small_.data() : (large_.resize(size_), large_.data());
        if (!header.empty()) std::memcpy(at, header.data(), header.size());
        std::memcpy(at + header.size(), &sender, 4);  // network order, as held
        data_ = at;
    }
    // Copying is deleted because data_ may point into this object's own small_; a copy would point
    // at the original's array.
    AdditionalData(const AdditionalData&) = delete;
    const uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    std::size_t size_;
    std::array<uint8_t, 96> small_{};
    std::vector<uint8_t> large_;
    const uint8_t* data_ = nullptr;
};

}  // namespace

std::vector<uint8_t> sealDatagram(const Key& key, std::span<const uint8_t> header,
                                  std::span<const uint8_t> payload, uint32_t sender) {
    ready();
    // The encryption writes payload.size() + kTagSize bytes after the nonce, which fills the rest
    // of out exactly.
    std::vector<uint8_t> out(header.size() + kNonceSize + payload.size() + kTagSize);
    if (!header.empty()) std::memcpy(out.data(), header.data(), header.size());
    uint8_t* nonce = out.data() + header.size();
    // A 24-byte XChaCha20 nonce is long enough to be drawn at random for every datagram.
    randombytes_buf(nonce, kNonceSize);
    const AdditionalData ad(header, sender);
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceSize, &sealedLength, payload.data(),
                                               payload.size(), ad.data(), ad.size(), nullptr, nonce,
                                               key.bytes.data());
    return out;
}

std::optional<std::vector<uint8_t>> openDatagram(const Key& key, std::span<const uint8_t> datagram,
                                                 std::size_t headerLength, uint32_t sender) {
    ready();
    // Two comparisons keep the unsigned subtraction from wrapping. Example: headerLength 12 with a
    // 52-byte datagram passes with an empty payload; 51 bytes fail.
    if (datagram.size() < headerLength || datagram.size() - headerLength < kOverhead)
        return std::nullopt;
    const uint8_t* nonce = datagram.data() + headerLength;
    const uint8_t* sealed = nonce + kNonceSize;
    const std::size_t sealedLength = datagram.size() - headerLength - kNonceSize;
    // Here sealedLength is at least kTagSize, so out holds the header plus the plaintext length.
    std::vector<uint8_t> out(headerLength + sealedLength - kTagSize);
    if (headerLength) std::memcpy(out.data(), datagram.data(), headerLength);
    const AdditionalData ad(datagram.first(headerLength), sender);
    unsigned long long openLength = 0;
    // When the tag does not check, out is discarded, so no caller sees a partly written buffer.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data() + headerLength, &openLength, nullptr,
                                                   sealed, sealedLength, ad.data(), ad.size(),
                                                   nonce, key.bytes.data()) != 0)
        return std::nullopt;
    return out;
}

bool ReplayBook::holds(uint32_t sender) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.sender == sender; });
}

// An unknown sender gets a new entry while there is room; when full, the least recently used entry
// is wiped and reused, so the newcomer starts with an empty window. Capacity 0 remembers nothing
// and takes every datagram.
bool ReplayBook::fresh(uint32_t sender, uint32_t timestamp, uint16_t sequence) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.sender == sender; });
    if (it == entries_.end()) {
        if (capacity_ == 0) return true;
        if (entries_.size() < capacity_) {
            entries_.emplace_back();
            it = entries_.end() - 1;
        } else {
            it = std::min_element(entries_.begin(), entries_.end(),
                                  [](const Entry& a, const Entry& b) { return a.used < b.used; });
            *it = Entry{};
        }
        it->sender = sender;
    }
    // clock_ grows on every call, so used orders entries by their last use.
    it->used = ++clock_;
    return freshDatagram(it->window, timestamp, sequence);
}

bool freshDatagram(ReplayWindow& w, uint32_t timestamp, uint16_t sequence) {
    if (w.started) {
        // Differences on the wrapping clock: negative is older.
        if (int32_t(timestamp - w.newest) < -kReplayAgeMs) return false;
        // Once anything was forgotten, a timestamp at or before the newest forgotten one can no
        // longer be checked for replay, so it is refused.
        if (w.forgot && int32_t(timestamp - w.floor) <= 0) return false;
        // A match of both timestamp and sequence among the at most kReplayMemory remembered pairs
        // is a replay.
        for (std::size_t k = 0; k < w.count; ++k)
            if (w.timestamps[k] == timestamp && w.sequences[k] == sequence) return false;
    }
    // A full ring overwrites the slot at next, its oldest; floor only moves forward. Example: with
    // 128 held and timestamp 1000 in that slot, floor becomes 1000 and a later datagram stamped
    // 1000 or less is refused.
    if (w.count == kReplayMemory) {
        const uint32_t oldest = w.timestamps[w.next];
        if (!w.forgot || int32_t(oldest - w.floor) > 0) w.floor = oldest;
        w.forgot = true;
    } else {
        ++w.count;
    }
    w.timestamps[w.next] = timestamp;
    w.sequences[w.next] = sequence;
    w.next = (w.next + 1) % kReplayMemory;
    // newest only advances, so a late but still fresh datagram does not pull the age limit back.
    if (!w.started || int32_t(timestamp - w.newest) > 0) w.newest = timestamp;
    w.started = true;
    return true;
}

std::string makeCode() {
    ready();
    std::string canonical;
    do {
        canonical.clear();
        for (std::size_t i = 0; i < kCodeSymbols; ++i)
            canonical += kAlphabet[randombytes_uniform(32)];
    } while (!codeWeakness(canonical).empty());
    return readableCode(canonical);
}

std::string codeWeakness(std::string_view canonical) {
    // Indexed by byte value, so any character of the string can be counted.
    std::array<bool, 256> seen{};
    std::size_t distinct = 0, run = 0;
    for (std::size_t i = 0; i < canonical.size(); ++i) {
        const auto c = uint8_t(canonical[i]);
        if (!seen[c]) ++distinct;
        seen[c] = true;
        // run is the length of the current streak of one symbol. Example: in "AAAAAB" run reaches
        // 5 at the fifth A and the code is refused.
        run = i > 0 && canonical[i - 1] == canonical[i] ? run + 1 : 1;
        if (run > kMaxRepeatedSymbols)
            return "it repeats " + std::string(1, canonical[i]) + " more than " +
                   std::to_string(kMaxRepeatedSymbols) + " times in a row";
    }
    if (distinct < kMinDistinctSymbols)
        return "it has only " + std::to_string(distinct) + " different symbols, fewer than " +
               std::to_string(kMinDistinctSymbols);
    return "";
}

std::optional<std::string> canonicalCode(std::string_view typed) {
    std::string canonical;
    for (char c : typed) {
        const int s = symbolOf(c);
        if (s < 0) return std::nullopt;
        if (s == 0) continue;
        // The limit is tested before appending, so an overlong code is refused as soon as its 65th
        // symbol appears.
        if (canonical.size() == kMaxCodeSymbols) return std::nullopt;
        canonical += char(s);
    }
    // Separators are not counted, so "7K2Q-" counts as four symbols.
    if (canonical.size() < kCodeSymbols) return std::nullopt;
    return canonical;
}

std::string readableCode(std::string_view canonical) {
    std::string out;
    for (std::size_t i = 0; i < canonical.size(); ++i) {
        // A dash goes before positions 4, 8 and so on; 20 symbols give five groups and 24
        // characters.
        if (i && i % 4 == 0) out += '-';
        out += canonical[i];
    }
    return out;
}

Challenge makeChallenge() {
    ready();
    Challenge c;
    randombytes_buf(c.data(), c.size());
    return c;
}

Salt makeSalt() {
    ready();
    Salt s;
    randombytes_buf(s.data(), s.size());
    return s;
}

namespace {

void putAddress(crypto_auth_hmacsha256_state& state, uint32_t address) {
    // Converting with ntohl and then emitting the high byte first writes the network-order bytes
    // on any host, so both sides hash the same four bytes.
    const uint32_t host = ntohl(address);
    const unsigned char bytes[4] = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8),
                                    uint8_t(host)};
    crypto_auth_hmacsha256_update(&state, bytes, sizeof bytes);
}

// HMAC-SHA-256 keyed with key over a label (its terminating zero included, so that no label is a
// prefix of another's input) and the binding.
std::array<uint8_t, 32> bound(std::span<const uint8_t> key, const char* label,
                              const Binding& binding) {
    ready();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(label),
                                  std::strlen(label) + 1);
    // Both sides must feed the fields in this same order for their proofs and channel keys to
    // agree.
    crypto_auth_hmacsha256_update(&state, binding.coordinator.data(), binding.coordinator.size());
    crypto_auth_hmacsha256_update(&state, binding.joiner.data(), binding.joiner.size());
    putAddress(state, binding.coordinatorAddress);
    putAddress(state, binding.joinerAddress);
    std::array<uint8_t, 32> out;
    crypto_auth_hmacsha256_final(&state, out.data());
    // The state holds material derived from the key, so it is wiped before returning.
    sodium_memzero(&state, sizeof state);
    return out;
}

std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

Proof prove(std::string_view canonicalCode, Role role, const Binding& binding) {
    // A different label for each role makes the two proofs of one join differ over the same
    // binding.
    return bound(bytesOf(canonicalCode),
                 role == Role::Coordinator ? "korva coordinator proof" : "korva joiner proof",
                 binding);
}

ChannelKey channelKey(std::string_view canonicalCode, const Binding& binding) {
    // Its own label keeps the channel key different from either proof made over the same binding.
    return bound(bytesOf(canonicalCode), "korva channel key", binding);
}

LineTag tagLine(const ChannelKey& key, Role sender, uint64_t counter, std::string_view line) {
    ready();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    uint8_t head[9];
    // Example: Coordinator with counter 1 gives 'C' then the bytes 0,0,0,0,0,0,0,1, the counter
    // high byte first; the role byte keeps a line sent back to its sender from checking.
    head[0] = sender == Role::Coordinator ? 'C' : 'J';
    for (int k = 0; k < 8; ++k) head[1 + k] = uint8_t(counter >> (56 - 8 * k));
    crypto_auth_hmacsha256_update(&state, head, sizeof head);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(line.data()),
                                  line.size());
    LineTag tag;
    crypto_auth_hmacsha256_final(&state, tag.data());
    sodium_memzero(&state, sizeof state);
    return tag;
}

bool proofMatches(const Proof& expected, std::span<const uint8_t> received) {
    ready();
    // The length test comes first, so sodium_memcmp never reads past the end of received.
    return received.size() == expected.size() &&
           sodium_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

Key sessionKey(std::string_view canonicalCode, const Salt& salt) {
    ready();
    static_assert(kSaltSize == crypto_generichash_blake2b_SALTBYTES);
    static constexpr unsigned char kPersonal[crypto_generichash_blake2b_PERSONALBYTES] = {
        'k', 'o', 'r', 'v', 'a', ' ', 's', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'y'};
    // BLAKE2b takes a key of 16 to 64 bytes; a canonical code has 20 to 64 symbols.
    Key key;
    // The message is empty; the canonical code is the BLAKE2b key, and the salt and
    // personalisation keep this hash apart from other uses of the same code.
    crypto_generichash_blake2b_salt_personal(
        key.bytes.data(), key.bytes.size(), nullptr, 0,
        reinterpret_cast<const unsigned char*>(canonicalCode.data()), canonicalCode.size(),
        salt.data(), kPersonal);
    return key;
}

}  // namespace seal
