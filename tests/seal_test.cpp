// The seal module driven directly: sealed datagrams open only whole and under their key, join
// codes are read as people type them and refused when weaker than a made one, the two proofs and
// the session key depend on everything they must, a key file is refused unless only its owner
// can reach it, and replays are told from fresh datagrams.
#include "lib/seal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

seal::Key keyOf(uint8_t fill) {
    seal::Key k;
    k.bytes.fill(fill);
    return k;
}

const std::vector<uint8_t> kHeader = {0x80, 15, 0x12, 0x34, 1, 2, 3, 4, 0, 0, 0, 2};
const uint32_t kSender = htonl(0x0a1e0002);  // 10.30.0.2

TEST(SealedDatagram, OpensToTheHeaderAndPayloadUnderItsKey) {
    const seal::Key key = keyOf(7);
    for (std::size_t length :
         {std::size_t(0), std::size_t(1), std::size_t(165), std::size_t(1600)}) {
        std::vector<uint8_t> payload(length);
        for (std::size_t i = 0; i < length; ++i) payload[i] = uint8_t(i * 31 + 5);
        std::vector<uint8_t> sealed = seal::sealDatagram(key, kHeader, payload, kSender);
        ASSERT_EQ(sealed.size(), kHeader.size() + length + seal::kOverhead);
        // The header stays in the clear; the payload does not.
        EXPECT_TRUE(std::equal(kHeader.begin(), kHeader.end(), sealed.begin()));
        if (length >= 16) {
            EXPECT_EQ(std::search(sealed.begin(), sealed.end(), payload.begin(), payload.end()),
                      sealed.end());
        }
        auto opened = seal::openDatagram(key, sealed, kHeader.size(), kSender);
        ASSERT_TRUE(opened) << length;
        std::vector<uint8_t> expected = kHeader;
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(*opened, expected);
    }
}

TEST(SealedDatagram, NoncesDoNotRepeat) {
    const seal::Key key = keyOf(7);
    std::set<std::vector<uint8_t>> nonces;
    for (int i = 0; i < 1000; ++i) {
        auto sealed = seal::sealDatagram(key, kHeader, {}, kSender);
        nonces.emplace(sealed.begin() + long(kHeader.size()),
                       sealed.begin() + long(kHeader.size() + seal::kNonceSize));
    }
    EXPECT_EQ(nonces.size(), 1000u);
}

TEST(SealedDatagram, AnyAlteredByteOrAnotherKeyOrAShortDatagramDoesNotOpen) {
    const seal::Key key = keyOf(7);
    const std::vector<uint8_t> payload(40, 0x55);
    const std::vector<uint8_t> sealed = seal::sealDatagram(key, kHeader, payload, kSender);
    // Every byte: the header (the additional data), the nonce, the sealed payload, the tag.
    for (std::size_t at = 0; at < sealed.size(); ++at) {
        std::vector<uint8_t> altered = sealed;
        altered[at] ^= 0x01;
        EXPECT_FALSE(seal::openDatagram(key, altered, kHeader.size(), kSender)) << "byte " << at;
    }
    EXPECT_FALSE(seal::openDatagram(keyOf(8), sealed, kHeader.size(), kSender));
    // Sent again from another host's address, it does not open: the sender's address is sealed.
    for (uint32_t other : {htonl(0x0a1e0003), htonl(0x020a1e0a), 0u})
        EXPECT_FALSE(seal::openDatagram(key, sealed, kHeader.size(), other));
    // Cut short, down to less than a header.
    for (std::size_t keep : {sealed.size() - 1, kHeader.size() + seal::kOverhead - 1,
                             kHeader.size(), std::size_t(3), std::size_t(0)})
        EXPECT_FALSE(
            seal::openDatagram(key, std::span(sealed).first(keep), kHeader.size(), kSender))
            << keep;
    // The header length is part of what was sealed: read with another split, it does not open.
    EXPECT_FALSE(seal::openDatagram(key, sealed, kHeader.size() - 4, kSender));
    // A plain datagram of the open format does not open.
    std::vector<uint8_t> plain = kHeader;
    plain.insert(plain.end(), 60, 0);
    EXPECT_FALSE(seal::openDatagram(key, plain, kHeader.size(), kSender));
}

struct CodeCase {
    const char* name;
    std::string typed;
    std::optional<std::string> canonical;
};
void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << c.name;
}

class JoinCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(JoinCode, IsReadAsTypedOrRefused) {
    EXPECT_EQ(seal::canonicalCode(GetParam().typed), GetParam().canonical);
}

const CodeCase kCodes[] = {
    {"Readable", "7K2Q-M9PA-X4ZT-0B1C-HJKN", "7K2QM9PAX4ZT0B1CHJKN"},
    {"LowerCaseAndBlanks", "7k2q m9pa x4zt 0b1c hjkn", "7K2QM9PAX4ZT0B1CHJKN"},
    {"LookAlikesRead", "7K2Q-M9PA-X4ZT-OBIC-HJKN", "7K2QM9PAX4ZT0B1CHJKN"},
    {"LowerLReadAsOne", "7K2Q-M9PA-X4ZT-0BlC-HJKN", "7K2QM9PAX4ZT0B1CHJKN"},
    {"LongerIsFine", "7K2Q-M9PA-X4ZT-0B1C-HJKN-7K2Q", "7K2QM9PAX4ZT0B1CHJKN7K2Q"},
    {"OneSymbolShort", "7K2Q-M9PA-X4ZT-0B1C-HJK", std::nullopt},
    {"Empty", "", std::nullopt},
    {"OnlySeparators", "---- ----", std::nullopt},
    {"LetterU", "7K2Q-M9PA-X4ZT-0B1C-HJKU", std::nullopt},
    {"Punctuation", "7K2Q-M9PA-X4ZT-0B1C-HJK!", std::nullopt},
    {"NulInside", std::string("7K2Q-M9PA-X4ZT-0B1C\0HJKN", 24), std::nullopt},
    {"LineEnd", "7K2Q-M9PA-X4ZT-0B1C-HJKN\n", std::nullopt},
    {"PastTheLongest", std::string(seal::kMaxCodeSymbols + 1, 'A'), std::nullopt},
    {"TheLongest", std::string(seal::kMaxCodeSymbols, 'A'),
     std::string(seal::kMaxCodeSymbols, 'A')},
};
INSTANTIATE_TEST_SUITE_P(Codes, JoinCode, ::testing::ValuesIn(kCodes), caseName<CodeCase>);

// Codes of enough symbols that are still easy to guess are refused with the reason; made codes
// never are.
struct WeakCase {
    const char* name;
    std::string canonical;
    std::string weakness;  // "" when the code is fine
};
void PrintTo(const WeakCase& c, std::ostream* os) {
    *os << c.name;
}

class ChosenCode : public ::testing::TestWithParam<WeakCase> {};

TEST_P(ChosenCode, IsRefusedWhenEasyToGuess) {
    EXPECT_EQ(seal::codeWeakness(GetParam().canonical), GetParam().weakness);
}

const WeakCase kWeakCodes[] = {
    {"Made", "7K2QM9PAX4ZT0B1CHJKN", ""},
    {"AllZeros", "00000000000000000000", "it repeats 0 more than 4 times in a row"},
    {"AllA", std::string(seal::kMaxCodeSymbols, 'A'), "it repeats A more than 4 times in a row"},
    {"FourInARowIsFine", "AAAAB1C2D3E4F5G6H7J8", ""},
    {"FiveInARowLate", "1234567890ABCDEFFFFF", "it repeats F more than 4 times in a row"},
    {"SevenSymbolsRepeated", "1234567123456712345671",
     "it has only 7 different symbols, fewer than 8"},
    {"EightSymbolsRepeated", "12345678123456781234", ""},
};
INSTANTIATE_TEST_SUITE_P(Codes, ChosenCode, ::testing::ValuesIn(kWeakCodes), caseName<WeakCase>);

TEST(JoinCode, EveryMadeCodeIsStrongEnough) {
    for (int i = 0; i < 20000; ++i) {
        const auto canonical = seal::canonicalCode(seal::makeCode());
        ASSERT_TRUE(canonical);
        ASSERT_EQ(seal::codeWeakness(*canonical), "") << *canonical;
    }
}

TEST(JoinCode, MadeCodesAreReadableFreshAndTakenBack) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string code = seal::makeCode();
        // Five groups of four, joined by dashes.
        ASSERT_EQ(code.size(), 24u) << code;
        for (std::size_t k = 4; k < code.size(); k += 5) EXPECT_EQ(code[k], '-') << code;
        auto canonical = seal::canonicalCode(code);
        ASSERT_TRUE(canonical) << code;
        EXPECT_EQ(canonical->size(), seal::kCodeSymbols);
        EXPECT_EQ(seal::readableCode(*canonical), code);
        seen.insert(*canonical);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Proofs, DependOnCodeRoleBothChallengesAndBothAddresses) {
    const std::string code = "7K2QM9PAX4ZT0B1CHJKN";
    seal::Binding b;
    b.coordinator = seal::makeChallenge();
    b.joiner = seal::makeChallenge();
    b.coordinatorAddress = htonl(0x0a1e0001);
    b.joinerAddress = htonl(0x0a1e0002);
    const seal::Proof coordinator = seal::prove(code, seal::Role::Coordinator, b);
    EXPECT_EQ(seal::prove(code, seal::Role::Coordinator, b), coordinator);
    EXPECT_TRUE(seal::proofMatches(coordinator, coordinator));
    // A joiner cannot echo the coordinator's proof, nor the other way round.
    EXPECT_NE(seal::prove(code, seal::Role::Joiner, b), coordinator);
    EXPECT_NE(seal::prove("7K2QM9PAX4ZT0B1CHJKM", seal::Role::Coordinator, b), coordinator);
    // A proof passed on by a host in the middle names other addresses than the ends see.
    std::vector<seal::Binding> others(6, b);
    std::swap(others[0].coordinator, others[0].joiner);
    others[1].coordinator[15] ^= 1;
    others[2].joiner[0] ^= 1;
    others[3].coordinatorAddress = htonl(0x0a1e0003);
    others[4].joinerAddress = htonl(0x0a1e0003);
    std::swap(others[5].coordinatorAddress, others[5].joinerAddress);
    for (const seal::Binding& other : others)
        EXPECT_NE(seal::prove(code, seal::Role::Coordinator, other), coordinator);
    EXPECT_NE(seal::channelKey(code, b), coordinator);  // the channel's key is no proof
    EXPECT_FALSE(seal::proofMatches(coordinator, std::span(coordinator).first(31)));
    seal::Proof wrong = coordinator;
    wrong[0] ^= 0x80;
    EXPECT_FALSE(seal::proofMatches(coordinator, wrong));
}

TEST(SessionKey, DependsOnCodeAndSaltAndIsNotTheCode) {
    const std::string code = "7K2QM9PAX4ZT0B1CHJKN";
    const seal::Salt salt = seal::makeSalt();
    const seal::Key key = seal::sessionKey(code, salt);
    EXPECT_EQ(seal::sessionKey(code, salt).bytes, key.bytes);
    EXPECT_NE(seal::sessionKey(code, seal::makeSalt()).bytes, key.bytes);
    EXPECT_NE(seal::sessionKey("7K2QM9PAX4ZT0B1CHJKM", salt).bytes, key.bytes);
    EXPECT_NE(std::string(key.bytes.begin(), key.bytes.begin() + 20), code);
}

// A key file in a directory of the test's own, made by make; loadKeyFile's verdict.
struct KeyFileCase {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* refusal;  // nullptr: taken
};
void PrintTo(const KeyFileCase& c, std::ostream* os) {
    *os << c.name;
}

void writeKey(const fs::path& path, std::size_t bytes, mode_t mode) {
    std::ofstream(path) << std::string(bytes, 'k');
    chmod(path.c_str(), mode);
}

class KeyFile : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFile, IsTakenOnlyWhenOnlyItsOwnerCanReachIt) {
    char pattern[] = "/tmp/sealtest-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const fs::path dir = pattern;
    GetParam().make(dir / "key");
    std::string error;
    auto key = seal::loadKeyFile(dir / "key", &error);
    if (GetParam().refusal) {
        EXPECT_FALSE(key);
        EXPECT_NE(error.find(GetParam().refusal), std::string::npos) << error;
    } else {
        ASSERT_TRUE(key) << error;
        EXPECT_EQ(key->bytes, keyOf('k').bytes);
    }
    fs::remove_all(dir);
}

const KeyFileCase kKeyFiles[] = {
    {"OwnerOnly", [](const fs::path& p) { writeKey(p, 32, 0600); }, nullptr},
    {"ReadOnly", [](const fs::path& p) { writeKey(p, 32, 0400); }, nullptr},
    {"GroupMayRead", [](const fs::path& p) { writeKey(p, 32, 0640); }, "others may read"},
    {"AnybodyMayRead", [](const fs::path& p) { writeKey(p, 32, 0644); }, "others may read"},
    {"GroupMayWrite", [](const fs::path& p) { writeKey(p, 32, 0620); }, "others may read"},
    {"Short", [](const fs::path& p) { writeKey(p, 31, 0600); }, "not a key of 32 bytes"},
    {"Long", [](const fs::path& p) { writeKey(p, 33, 0600); }, "not a key of 32 bytes"},
    {"Missing", [](const fs::path&) {}, "No such file"},
    {"Directory",
     [](const fs::path& p) {
         fs::create_directory(p);
         chmod(p.c_str(), 0700);
     },
     "not a regular file"},
    {"SymbolicLink",
     [](const fs::path& p) {
         writeKey(p.parent_path() / "real", 32, 0600);
         fs::create_symlink(p.parent_path() / "real", p);
     },
     "Too many levels"},
};
INSTANTIATE_TEST_SUITE_P(Files, KeyFile, ::testing::ValuesIn(kKeyFiles), caseName<KeyFileCase>);

TEST(KeyFile, OfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    char pattern[] = "/tmp/sealtest-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const fs::path path = fs::path(pattern) / "key";
    writeKey(path, 32, 0600);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(seal::loadKeyFile(path, &error));
    EXPECT_NE(error.find("owned by another user"), std::string::npos) << error;
    fs::remove_all(pattern);
}

// Datagrams of one sender as (timestamp, sequence) in arrival order, and whether each is fresh.
struct ReplayCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint16_t>> arrivals;
    std::vector<bool> fresh;
};
void PrintTo(const ReplayCase& c, std::ostream* os) {
    *os << c.name;
}

class Replay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(Replay, IsToldFromAFreshDatagram) {
    seal::ReplayWindow w;
    const ReplayCase& c = GetParam();
    ASSERT_EQ(c.arrivals.size(), c.fresh.size());
    for (std::size_t i = 0; i < c.arrivals.size(); ++i)
        EXPECT_EQ(seal::freshDatagram(w, c.arrivals[i].first, c.arrivals[i].second), c.fresh[i])
            << "arrival " << i;
}

constexpr uint32_t T = 1000000;
const ReplayCase kReplays[] = {
    {"InOrder", {{T, 1}, {T + 100, 2}, {T + 200, 3}}, {true, true, true}},
    {"Repeated", {{T, 1}, {T + 100, 2}, {T, 1}, {T + 100, 2}}, {true, true, false, false}},
    {"LateButNew", {{T + 100, 2}, {T, 1}, {T, 1}}, {true, true, false}},
    {"StopInTheSameMillisecond", {{T, 1}, {T, 2}}, {true, true}},
    {"FarBehind", {{T + 10000, 50}, {T + 4000, 10}, {T + 5000, 11}}, {true, false, true}},
    // A tool started again numbers from 0, with a later clock.
    {"SenderStartedAgain", {{T, 500}, {T + 3000, 0}, {T + 3100, 1}}, {true, true, true}},
    {"AcrossTheClocksWrap",
     {{0xFFFFFF00u, 1}, {0x00000010u, 2}, {0xFFFFFF00u, 1}, {0xFFFFFF80u, 3}},
     {true, true, false, true}},
};
INSTANTIATE_TEST_SUITE_P(Arrivals, Replay, ::testing::ValuesIn(kReplays), caseName<ReplayCase>);

TEST(Replay, DatagramsPastWhatIsRememberedAreTooOld) {
    seal::ReplayWindow w;
    // More datagrams within the age than are remembered: the first ones are forgotten, and
    // count as too old from then on, though the clock is within the age.
    for (uint16_t s = 0; s < seal::kReplayMemory + 10; ++s)
        ASSERT_TRUE(seal::freshDatagram(w, T + s, s));
    for (uint16_t s = 0; s < 10; ++s) EXPECT_FALSE(seal::freshDatagram(w, T + s, s)) << s;
    // The remembered ones are replays; a new one is fresh.
    EXPECT_FALSE(seal::freshDatagram(w, T + 50, 50));
    EXPECT_TRUE(seal::freshDatagram(w, T + 5000, 7));
}

// The windows of a session's senders by address: each sender is held to its own past, and past
// the capacity the sender heard from least recently is forgotten, never one heard from lately.
TEST(Replay, EachSenderKeepsItsWindowUntilTheLeastRecentIsForgotten) {
    seal::ReplayBook book(3);
    EXPECT_TRUE(book.fresh(1, T, 1));
    EXPECT_TRUE(book.fresh(2, T, 1));  // another sender's same numbers
    EXPECT_FALSE(book.fresh(1, T, 1));
    EXPECT_TRUE(book.fresh(3, T, 1));
    EXPECT_TRUE(book.fresh(1, T + 20, 2));  // sender 2 is now the least recent
    EXPECT_TRUE(book.fresh(4, T, 1));
    EXPECT_EQ(book.size(), 3u);
    EXPECT_FALSE(book.holds(2));
    for (uint32_t kept : {1u, 3u, 4u}) {
        EXPECT_TRUE(book.holds(kept)) << kept;
        EXPECT_FALSE(book.fresh(kept, T, 1)) << kept;
    }
}

}  // namespace
