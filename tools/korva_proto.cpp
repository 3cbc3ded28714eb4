// korva's session protocol as pure code: the member table and its rules, and the readers of what
// comes from outside (the coordinator's lines, typed commands, the engine's Events).
#include "tools/korva_proto.h"

#include <arpa/inet.h>

#include <algorithm>

namespace korva {

namespace {

// Words separated by runs of blanks; any other byte belongs to a word.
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

// A decimal number of at most digits digits, nothing else.
std::optional<unsigned> number(std::string_view text, std::size_t digits) {
    if (text.empty() || text.size() > digits) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    return value;
}

std::string slotText(int slot) {
    return std::to_string(slot);
}

// Outside text in double quotes, shown printable.
std::string quoted(std::string_view text) {
    std::string q = "\"";
    q += printable(text);
    q += '"';
    return q;
}

}  // namespace

std::optional<uint32_t> parseAddress(std::string_view text) {
    uint32_t host = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        std::string_view digits = text.substr(0, dot);
        std::optional<unsigned> value = number(digits, 3);
        // number already limits each part to three digits. This line rejects values above 255 and
        // a leading zero, except for a lone "0", so each address has one spelling.
        if (!value || *value > 255 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        host = host << 8 | *value;
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return htonl(host);
}

// Accepts a first octet from 1 to 223. That refuses 0.x.x.x and everything from 224 up, including
// 255.255.255.255.
bool isHostAddress(uint32_t address) {
    uint32_t first = ntohl(address) >> 24;
    return first != 0 && first < 224;
}

std::string dotted(uint32_t address) {
    uint32_t host = ntohl(address);
    return std::to_string(host >> 24) + "." + std::to_string(host >> 16 & 0xFF) + "." +
           std::to_string(host >> 8 & 0xFF) + "." + std::to_string(host & 0xFF);
}

// Shows at most the first 200 bytes. Bytes outside 0x20 to 0x7E become \xNN in lower-case hex, so
// a tab shows as \x09. "..." is added only when the text was longer than 200 bytes.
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

// The value after the switch only answers a Refusal outside the listed cases.
std::string_view explain(Refusal why) {
    switch (why) {
        case Refusal::None:
            return "done";
        case Refusal::NoAddress:
            return "0.0.0.0 is not a host";
        case Refusal::NotAHost:
            return "not the address of one host";
        case Refusal::Present:
            return "already in the session";
        case Refusal::Full:
            return "the session is full";
        case Refusal::Absent:
            return "not in the session";
        case Refusal::OwnSlot:
            return "that is this host, which leaves the session only by quitting";
        case Refusal::Opener:
            return "that is the opening host, which leaves only by ending the session";
    }
    return "refused";
}

// The opening host is in slot 0, and slot 0 is also its own slot.
Table Table::opened(uint32_t self) {
    Table t;
    t.slot_[0] = self;
    t.own_ = 0;
    return t;
}

// Rebuilds a table from outside slots. It checks that own is in range, that slot 0 and the own
// slot are taken, and that no address holds two slots. Host-ness of each address is not checked
// here. On refusal, the reason goes to why when why is given.
std::optional<Table> Table::fromSlots(const std::array<uint32_t, kMaxMembers>& slots, int own,
                                      std::string* why) {
    auto refuse = [&](std::string reason) -> std::optional<Table> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    if (own < 0 || own >= kMaxMembers) return refuse("slot " + slotText(own) + " is no slot");
    if (!slots[0]) return refuse("slot 0 (the opening host) is free");
    if (!slots[std::size_t(own)]) return refuse("this host's slot " + slotText(own) + " is free");
    // Compares every pair once (h < k). A zero h is skipped, so any number of free slots may share
    // the value 0.
    for (int h = 0; h < kMaxMembers; ++h)
        for (int k = h + 1; k < kMaxMembers; ++k)
            if (slots[std::size_t(h)] && slots[std::size_t(h)] == slots[std::size_t(k)])
                return refuse(dotted(slots[std::size_t(h)]) + " holds two slots, " + slotText(h) +
                              " and " + slotText(k));
    Table t;
    t.slot_ = slots;
    t.own_ = own;
    return t;
}

int Table::find(uint32_t address) const {
    // Zero marks a free slot, so searching for it would match a free slot. It is refused here.
    if (!address) return -1;
    for (int h = 0; h < kMaxMembers; ++h)
        if (slot_[std::size_t(h)] == address) return h;
    return -1;
}

bool Table::full() const {
    return std::all_of(slot_.begin(), slot_.end(), [](uint32_t a) { return a != 0; });
}

// Returns the highest taken slot. It never goes below 0, so a table with only slot 0 gives 0. With
// slots A, -, C, - it gives 2.
int Table::last() const {
    int h = kMaxMembers - 1;
    while (h > 0 && !slot_[std::size_t(h)]) --h;
    return h;
}

// The checks run in this order: zero, then non-host, then already present (returning the existing
// slot), then the lowest free slot. With A, -, C, adding D fills slot 1.
Change Table::add(uint32_t address) {
    if (!address) return {-1, Refusal::NoAddress};
    if (!isHostAddress(address)) return {-1, Refusal::NotAHost};
    if (int h = find(address); h >= 0) return {h, Refusal::Present};
    for (int h = 0; h < kMaxMembers; ++h)
        if (!slot_[std::size_t(h)]) {
            slot_[std::size_t(h)] = address;
            return {h, Refusal::None};
        }
    return {-1, Refusal::Full};
}

// Own slot is tested before the opener. On the opening host, own is 0, so removing itself reports
// OwnSlot rather than Opener.
Change Table::remove(uint32_t address) {
    if (!address) return {-1, Refusal::NoAddress};
    int h = find(address);
    if (h < 0) return {-1, Refusal::Absent};
    if (h == own_) return {h, Refusal::OwnSlot};
    if (h == 0) return {h, Refusal::Opener};
    slot_[std::size_t(h)] = 0;
    return {h, Refusal::None};
}

std::string Table::describe() const {
    std::string text;
    for (int h = 0; h <= last(); ++h) {
        uint32_t a = slot_[std::size_t(h)];
        if (h) text += ' ';
        text += a ? dotted(a) : "-";
    }
    return text;
}

// Reads "REFUSED reason" or "WELCOME own s0 s1 ...". Each s is an address or "-". own must be a
// slot from 1 up, and it must hold self. Missing trailing slots stay free.
Answer parseAnswer(std::string_view line, uint32_t self) {
    std::vector<std::string_view> w = words(line);
    if (!w.empty() && w[0] == "REFUSED") {
        // The first "REFUSED" in the line is the first word, since words skips only blanks. The
        // reason is everything after it, minus leading blanks.
        std::string_view reason = line.substr(line.find("REFUSED") + 7);
        while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
        return Refused{printable(reason)};
    }
    if (w.empty() || w[0] != "WELCOME") return Malformed{"neither WELCOME nor REFUSED"};
    if (w.size() < 2) return Malformed{"no slot for this host"};
    std::optional<unsigned> own = number(w[1], 2);
    // Slot 0 belongs to the opener, so a joiner's own slot is never 0.
    if (!own || *own < 1 || *own >= unsigned(kMaxMembers))
        return Malformed{quoted(w[1]) + " is not a slot from 1 to " + slotText(kMaxMembers - 1)};
    // w.size() is at least 2 here, so subtracting 2 cannot wrap.
    if (w.size() - 2 > std::size_t(kMaxMembers))
        return Malformed{"more than " + slotText(kMaxMembers) + " slots"};
    std::array<uint32_t, kMaxMembers> slots{};
    for (std::size_t i = 2; i < w.size(); ++i) {
        // "-" leaves the slot at 0, which means free.
        if (w[i] == "-") continue;
        std::optional<uint32_t> a = parseAddress(w[i]);
        if (!a) return Malformed{quoted(w[i]) + " is not an address"};
        if (!*a) return Malformed{"0.0.0.0 is not a host"};
        if (!isHostAddress(*a)) return Malformed{dotted(*a) + " is not the address of one host"};
        slots[i - 2] = *a;
    }
    std::string why;
    std::optional<Table> table = Table::fromSlots(slots, int(*own), &why);
    if (!table) return Malformed{why};
    // fromSlots has already checked that the own slot is taken. This line checks that it is this
    // host.
    if (table->self() != self)
        return Malformed{"slot " + slotText(int(*own)) + " holds " + dotted(table->self()) +
                         ", not this host (" + dotted(self) + ")"};
    return Welcome{*table};
}

std::optional<CoordinatorLine> parseCoordinatorLine(std::string_view line) {
    if (line == "QUIT") return CoordinatorLine{CoordinatorLine::Quit, 0};
    for (auto [verb, kind] : {std::pair{std::string_view("JOIN "), CoordinatorLine::Join},
                              std::pair{std::string_view("LEAVE "), CoordinatorLine::Leave}}) {
        if (line.substr(0, verb.size()) != verb) continue;
        std::optional<uint32_t> a = parseAddress(line.substr(verb.size()));
        if (!a) return std::nullopt;
        return CoordinatorLine{kind, *a};
    }
    return std::nullopt;
}

// Applies one coordinator line to table. Anything that would make the table disagree with the
// coordinator is Fatal: an unknown line, or a join that cannot be added, including one already
// present. A LEAVE that this table cannot apply is Ignored. Only a zero address on LEAVE is Fatal.
Outcome applyCoordinatorLine(Table& table, std::string_view line) {
    std::optional<CoordinatorLine> l = parseCoordinatorLine(line);
    if (!l) return {Outcome::Fatal, -1, 0, "not a message korva knows"};
    if (l->kind == CoordinatorLine::Quit) return {Outcome::Ended, -1, 0, ""};
    const std::string who = dotted(l->address);
    if (l->kind == CoordinatorLine::Join) {
        Change c = table.add(l->address);
        switch (c.refusal) {
            case Refusal::None:
                return {Outcome::Joined, c.slot, l->address, ""};
            case Refusal::Present:
                return {Outcome::Fatal, c.slot, l->address,
                        who + " already holds slot " + slotText(c.slot) + ": it would hold two"};
            default:
                return {Outcome::Fatal, -1, l->address, std::string(explain(c.refusal))};
        }
    }
    Change c = table.remove(l->address);
    switch (c.refusal) {
        case Refusal::None:
            return {Outcome::Left, c.slot, l->address, ""};
        case Refusal::NoAddress:
            return {Outcome::Fatal, -1, l->address, std::string(explain(c.refusal))};
        // Covers Absent, OwnSlot and Opener. The table is left unchanged.
        default:
            return {Outcome::Ignored, c.slot, l->address, std::string(explain(c.refusal))};
    }
}

// Splits on blanks, tabs and carriage returns. An empty or all-blank line returns the
// default-constructed Command.
Command parseCommand(std::string_view line) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    auto skipBlanks = [&](std::string_view& s) {
        while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    };
    auto nextWord = [&](std::string_view& s) {
        skipBlanks(s);
        std::size_t end = 0;
        while (end < s.size() && !blank(s[end])) ++end;
        std::string_view w = s.substr(0, end);
        s.remove_prefix(end);
        return w;
    };
    std::string_view rest = line;
    std::string_view verb = nextWord(rest);
    Command c;
    if (verb.empty()) return c;
    if (verb == "quit") {
        c.kind = Command::Quit;
    } else if (verb == "echo") {
        skipBlanks(rest);
        c.kind = Command::Echo;
        // echo keeps the rest of the line after its leading blanks, including any trailing blanks.
        c.text = rest;
    } else if (verb == "join" || verb == "leave") {
        std::optional<uint32_t> a = parseAddress(nextWord(rest));
        skipBlanks(rest);
        // join or leave needs exactly one valid address and nothing after it; otherwise the kind
        // is Unknown. address is still set, to 0 when the parse failed.
        c.kind = !a || !rest.empty() ? Command::Unknown
                 : verb == "join"    ? Command::Join
                                     : Command::Leave;
        c.address = a.value_or(0);
    } else {
        c.kind = Command::Unknown;
    }
    return c;
}

// Options are read left to right. Later --port, --join or --code-file values replace earlier ones.
Options parseOptions(std::span<const std::string_view> args) {
    Options o;
    auto only = [](Options::Kind kind) {
        Options k;
        k.kind = kind;
        return k;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        // --help, --version and any --code form end the scan at once. Arguments after them are not
        // checked.
        if (a == "--help" || a == "-h") return only(Options::Help);
        if (a == "--version") return only(Options::Version);
        if (a == "--code" || a.substr(0, 7) == "--code=") return only(Options::CodeInArguments);
        if (a == "--open") {
            o.open = true;
            continue;
        }
        if (a == "--new-code") {
            // --new-code is only accepted as the sole argument.
            if (args.size() != 1) return only(Options::Usage);
            return only(Options::NewCode);
        }
        if ((a != "--port" && a != "--join" && a != "--code-file") || i + 1 == args.size())
            return only(Options::Usage);
        // The next argument is taken as the value even if it starts with "--".
        std::string_view v = args[++i];
        if (a == "--join") {
            o.coordinator = v;
            continue;
        }
        if (a == "--code-file") {
            o.codeFile = v;
            continue;
        }
        std::optional<unsigned> port = number(v, 5);
        // The port must be 1 to 65535. number allows five digits, so "99999" gets here and is
        // refused.
        if (!port || *port == 0 || *port > 65535) {
            o.kind = Options::BadPort;
            o.badPort = v;
            return o;
        }
        o.port = uint16_t(*port);
    }
    // --open and --code-file together are refused.
    if (o.open && !o.codeFile.empty()) return only(Options::Usage);
    return o;
}

namespace {

// Writes two lower-case hex digits per byte, high nibble first, so {0x0a, 0xff} gives "0aff".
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
    // Upper-case digits are refused, so each byte array has one accepted spelling, the one hex
    // produces.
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
    // Splits on every single blank. The <= bound keeps the empty word after a trailing blank. So
    // "PROOF ab " and "PROOF  ab" each give three words and fail a count of one.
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

constexpr std::string_view kSealedHello = "HELLO korva 1 SEALED ";

}  // namespace

// An exact kHello is open. The sealed prefix followed by exactly one challenge in lower-case hex
// is sealed. Anything else, including trailing text, is NotAHello.
Hello parseHello(std::string_view line) {
    if (line == kHello) return OpenHello{};
    if (line.substr(0, kSealedHello.size()) != kSealedHello) return NotAHello{};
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

// Appends one blank and the hex tag computed over the key, the sender's role, the counter and the
// line.
std::string taggedLine(const seal::ChannelKey& key, seal::Role sender, uint64_t counter,
                       std::string_view line) {
    return std::string(line) + " " + hex(seal::tagLine(key, sender, counter, line));
}

std::optional<std::string> untaggedLine(const seal::ChannelKey& key, seal::Role sender,
                                        uint64_t counter, std::string_view tagged) {
    // The tag is after the last blank, so the line itself may contain blanks. The line is returned
    // only if the tag, recomputed with the same role and counter, matches.
    const std::size_t blank = tagged.rfind(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto tag = unhex<seal::kLineTagSize>(tagged.substr(blank + 1));
    if (!tag) return std::nullopt;
    const std::string_view line = tagged.substr(0, blank);
    if (!seal::proofMatches(seal::tagLine(key, sender, counter, line), *tag)) return std::nullopt;
    return std::string(line);
}

// Each tagged line uses the next counter value. The peer's open must therefore see lines in the
// order they were tagged.
std::string Channel::tag(std::string_view line) {
    return taggedLine(key_, self_, sent_++, line);
}

// Verifies with the peer's role, which is the role the peer's tag used.
std::optional<std::string> Channel::open(std::string_view tagged) {
    const seal::Role other =
        self_ == seal::Role::Coordinator ? seal::Role::Joiner : seal::Role::Coordinator;
    auto line = untaggedLine(key_, other, received_, tagged);
    // The counter advances only on success. A rejected line does not use up the number the next
    // line is checked against.
    if (line) ++received_;
    return line;
}

// An address is allowed while it has fewer than kMaxFailedJoins failures. It is also allowed once
// kFailureWindow has passed since its first counted failure.
bool JoinAttempts::allowed(uint32_t address, Time now) const {
    auto it = failures_.find(address);
    return it == failures_.end() || it->second.count < kMaxFailedJoins ||
           now - it->second.since >= kFailureWindow;
}

// A record whose window has passed starts again from zero. A new record is made room for in two
// steps: first all expired records are dropped, then, only if still at kTrackedAddresses, the
// record with the oldest since is dropped.
void JoinAttempts::failed(uint32_t address, Time now) {
    auto it = failures_.find(address);
    if (it != failures_.end() && now - it->second.since >= kFailureWindow) {
        failures_.erase(it);
        it = failures_.end();
    }
    if (it == failures_.end()) {
        if (failures_.size() >= kTrackedAddresses) {
            std::erase_if(failures_,
                          [&](const auto& f) { return now - f.second.since >= kFailureWindow; });
            if (failures_.size() >= kTrackedAddresses)
                failures_.erase(std::min_element(
                    failures_.begin(), failures_.end(),
                    [](const auto& a, const auto& b) { return a.second.since < b.second.since; }));
        }
        // since is set only here, so the window runs from the first failure, not the latest.
        it = failures_.emplace(address, Failures{0, now}).first;
    }
    ++it->second.count;
}

// Picks among entries whose address is waiting most often, taking the one with the earliest
// deadline. On a tie in deadline, the first such entry wins. For addresses A, A, B with deadlines
// 5, 3, 1, most is 2 and the victim is index 1. An empty span gives 0, which equals its size.
std::size_t crowdVictim(std::span<const Waiting> waiting) {
    std::map<uint32_t, std::size_t> count;
    std::size_t most = 0;
    for (const Waiting& w : waiting) most = std::max(most, ++count[w.address]);
    std::size_t victim = waiting.size();
    for (std::size_t i = 0; i < waiting.size(); ++i)
        if (count[waiting[i].address] == most &&
            (victim == waiting.size() || waiting[i].deadline < waiting[victim].deadline))
            victim = i;
    return victim;
}

// The returned line excludes the '\n' but keeps any '\r'. The line and its newline are removed
// from buffer.
std::optional<std::string> takeLine(std::string& buffer) {
    std::size_t end = buffer.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
}

// Measures the first line, or the whole buffer while no newline has arrived. This catches a line
// that grows too long before it ends.
bool overlong(const std::string& buffer) {
    std::size_t end = buffer.find('\n');
    return (end == std::string::npos ? buffer.size() : end) > kMaxLine;
}

// An 8-byte header, type then payload length, each written by put32, followed by the payload.
std::vector<uint8_t> encodeEvent(int32_t type, std::span<const uint8_t> data) {
    std::vector<uint8_t> bytes(8 + data.size());
    put32(&bytes[0], uint32_t(type));
    put32(&bytes[4], uint32_t(data.size()));
    std::copy(data.begin(), data.end(), bytes.begin() + 8);
    return bytes;
}

// Partial and Broken leave both buffer and event unchanged. Whole fills event and removes exactly
// one frame from buffer.
FrameStatus takeEvent(std::vector<uint8_t>& buffer, EventFrame& event) {
    if (buffer.size() < 8) return FrameStatus::Partial;
    auto length = int32_t(get32(&buffer[4]));
    // The length is read as signed, so a header value of 2^31 or more is refused as negative, as
    // is anything over kMaxPayload.
    if (length < 0 || length > kMaxPayload) return FrameStatus::Broken;
    std::size_t whole = 8 + std::size_t(length);
    if (buffer.size() < whole) return FrameStatus::Partial;
    event.type = int32_t(get32(&buffer[0]));
    event.data.assign(buffer.begin() + 8, buffer.begin() + long(whole));
    buffer.erase(buffer.begin(), buffer.begin() + long(whole));
    return FrameStatus::Whole;
}

// The kind byte, then the address's four bytes as laid out in memory. For an address from
// parseAddress, that is network order, so the bytes are the dotted octets in order.
std::vector<uint8_t> sessionEvent(uint8_t kind, uint32_t address) {
    const auto* a = reinterpret_cast<const uint8_t*>(&address);
    return {kind, a[0], a[1], a[2], a[3]};
}

std::vector<std::vector<uint8_t>> replayEvents(const Table& table) {
    std::vector<std::vector<uint8_t>> events;
    std::vector<uint8_t> start = sessionEvent(kNewSession, table.at(0));
    // own+1 goes right after the kind byte, ahead of the address.
    start.insert(start.begin() + 1, uint8_t(table.own() + 1));
    events.push_back(start);
    std::vector<uint32_t> placeholders;
    uint32_t candidate = 0x7FFE0000u;  // 127.254.0.0
    for (int h = 1; h <= table.last(); ++h) {
        uint32_t a = table.at(h);
        if (!a) {
            do a = htonl(++candidate);
            while (table.find(a) >= 0);
            placeholders.push_back(a);
        }
        events.push_back(sessionEvent(kNewPart, a));
    }
    for (uint32_t a : placeholders) events.push_back(sessionEvent(kDeletePart, a));
    return events;
}

}  // namespace korva
