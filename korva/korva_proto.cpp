// korva's session protocol as pure code: the member table and its rules, and the readers of what
// comes from outside (the coordinator's lines, typed commands, the engine's Events).
#include "korva/korva_proto.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
    // Empty text and text longer than digits are refused before any digit is read, so "" and
    // "1234" with digits 3 both give nullopt. No sign, blank or other character is accepted.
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
        // The first three parts end at the next dot. The fourth takes the rest of the text, so
        // "1.2.3.4.5" makes the last part "4.5", which number() refuses.
        std::size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        std::string_view digits = text.substr(0, dot);
        std::optional<unsigned> value = number(digits, 3);
        // Each part must be 0 to 255 with no leading zero: "010" and "256" fail, while "0" passes.
        if (!value || *value > 255 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        host = host << 8 | *value;
        // After the fourth part, dot equals the remaining size, which leaves text empty.
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return htonl(host);
}

bool isHostAddress(uint32_t address) {
    uint32_t first = ntohl(address) >> 24;
    return first != 0 && first < 224;
}

std::string dotted(uint32_t address) {
    // The address is turned into host order first, so the most significant byte prints first.
    // Shifts bind tighter than &, so host >> 16 & 0xFF is the second octet.
    uint32_t host = ntohl(address);
    return std::to_string(host >> 24) + "." + std::to_string(host >> 16 & 0xFF) + "." +
           std::to_string(host >> 8 & 0xFF) + "." + std::to_string(host & 0xFF);
}

std::string printable(std::string_view text) {
    // Bytes 0x20 to 0x7E pass through unchanged. Any other byte becomes \x and two lowercase hex
    // digits, so a tab becomes \x09. Only the first 200 bytes are shown, and a trailing "..."
    // marks a cut.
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
    // This is reached only for a value that none of the cases above names.
    return "refused";
}

// A fresh session: the opener takes slot 0 and is this host, so own_ is 0.
Table Table::opened(uint32_t self) {
    Table t;
    t.slot_[0] = self;
    t.own_ = 0;
    return t;
}

// Checks the rules every table keeps before it accepts slots from outside. own must be a slot,
// slot 0 and own's slot must be taken, and no taken address may appear twice. On refusal the
// reason is stored in why, when why is given.
std::optional<Table> Table::fromSlots(const std::array<uint32_t, kMaxMembers>& slots, int own,
                                      std::string* why) {
    auto refuse = [&](std::string reason) -> std::optional<Table> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    if (own < 0 || own >= kMaxMembers) return refuse("slot " + slotText(own) + " is no slot");
    if (!slots[0]) return refuse("slot 0 (the opening host) is free");
    if (!slots[std::size_t(own)]) return refuse("this host's slot " + slotText(own) + " is free");
    // Compares each pair of slots once. Free slots (0) may repeat; only taken ones must differ.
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
    // Zero marks a free slot, so it is never looked up. Without this check, find(0) would return
    // the first free slot.
    if (!address) return -1;
    for (int h = 0; h < kMaxMembers; ++h)
        if (slot_[std::size_t(h)] == address) return h;
    return -1;
}

bool Table::full() const {
    return std::all_of(slot_.begin(), slot_.end(), [](uint32_t a) { return a != 0; });
}

// Gives the index of the highest taken slot. The scan stops at 0, so the result is never below 0,
// even when every other slot is free.
int Table::last() const {
    int h = kMaxMembers - 1;
    while (h > 0 && !slot_[std::size_t(h)]) --h;
    return h;
}

// Refusals are checked in order: zero, not a host, then already present (reported with the slot it
// holds). Otherwise the lowest free slot is filled. For example, slots {A, 0, B} plus C puts C in
// slot 1.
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

Change Table::remove(uint32_t address) {
    if (!address) return {-1, Refusal::NoAddress};
    int h = find(address);
    if (h < 0) return {-1, Refusal::Absent};
    // Own slot is checked before slot 0, so an opener that removes itself gets OwnSlot, not
    // Opener.
    if (h == own_) return {h, Refusal::OwnSlot};
    if (h == 0) return {h, Refusal::Opener};
    // Freeing a slot leaves a hole, which describe() shows as "-" and add() reuses first.
    slot_[std::size_t(h)] = 0;
    return {h, Refusal::None};
}

// Lists slots 0 through last(), with "-" for free ones, so trailing free slots are left out: {A,
// 0, B, 0} shows "A - B".
std::string Table::describe() const {
    std::string text;
    for (int h = 0; h <= last(); ++h) {
        uint32_t a = slot_[std::size_t(h)];
        if (h) text += ' ';
        text += a ? dotted(a) : "-";
    }
    return text;
}

// Reads the coordinator's answer to a join. It is either REFUSED with a reason, or WELCOME
// followed by this host's slot and then the slots in order, with "-" for a free one. The table
// built from it must pass fromSlots, and the named slot must hold self.
Answer parseAnswer(std::string_view line, uint32_t self) {
    std::vector<std::string_view> w = words(line);
    if (!w.empty() && w[0] == "REFUSED") {
        // The reason is the text after the first "REFUSED", with leading blanks dropped. Since
        // w[0] is "REFUSED", that first occurrence is the verb itself.
        std::string_view reason = line.substr(line.find("REFUSED") + 7);
        while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
        return Refused{printable(reason)};
    }
    if (w.empty() || w[0] != "WELCOME") return Malformed{"neither WELCOME nor REFUSED"};
    if (w.size() < 2) return Malformed{"no slot for this host"};
    std::optional<unsigned> own = number(w[1], 2);
    // At most two digits, and the slot must be at least 1, because slot 0 belongs to the opener
    // and is never the joiner's.
    if (!own || *own < 1 || *own >= unsigned(kMaxMembers))
        return Malformed{quoted(w[1]) + " is not a slot from 1 to " + slotText(kMaxMembers - 1)};
    // w holds the verb and the own slot before the slots. Fewer listed slots than kMaxMembers
    // leaves the rest free.
    if (w.size() - 2 > std::size_t(kMaxMembers))
        return Malformed{"more than " + slotText(kMaxMembers) + " slots"};
    std::array<uint32_t, kMaxMembers> slots{};
    for (std::size_t i = 2; i < w.size(); ++i) {
        if (w[i] == "-") continue;
        std::optional<uint32_t> a = parseAddress(w[i]);
        if (!a) return Malformed{quoted(w[i]) + " is not an address"};
        if (!*a) return Malformed{"0.0.0.0 is not a host"};
        if (!isHostAddress(*a)) return Malformed{dotted(*a) + " is not the address of one host"};
        // Word i fills slot i - 2, so "WELCOME 2 A - B" puts A in slot 0, leaves slot 1 free and
        // puts B in slot 2.
        slots[i - 2] = *a;
    }
    std::string why;
    std::optional<Table> table = Table::fromSlots(slots, int(*own), &why);
    if (!table) return Malformed{why};
    // Both addresses are in network order, so they compare directly.
    if (table->self() != self)
        return Malformed{"slot " + slotText(int(*own)) + " holds " + dotted(table->self()) +
                         ", not this host (" + dotted(self) + ")"};
    return Welcome{*table};
}

std::optional<CoordinatorLine> parseCoordinatorLine(std::string_view line) {
    // QUIT must match the whole line. JOIN and LEAVE need exactly one blank and then an address,
    // and parseAddress refuses anything after the address.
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
                // A join for a host already present is Fatal rather than ignored, and the slot
                // that host already holds is reported.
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
        default:
            return {Outcome::Ignored, c.slot, l->address, std::string(explain(c.refusal))};
    }
}

// Words are split on spaces, tabs and carriage returns, and an empty or blank line returns the
// default Command. echo keeps the rest of the line as typed after its leading blanks. join and
// leave need exactly one readable address with nothing after it, or the result is Unknown.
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
        c.text = rest;
    } else if (verb == "join" || verb == "leave") {
        std::optional<uint32_t> a = parseAddress(nextWord(rest));
        skipBlanks(rest);
        c.kind = !a || !rest.empty() ? Command::Unknown
                 : verb == "join"    ? Command::Join
                                     : Command::Leave;
        // The address is kept even when the kind is Unknown, as 0 when it could not be read.
        c.address = a.value_or(0);
    } else {
        c.kind = Command::Unknown;
    }
    return c;
}

// Walks the arguments left to right, so the first one that decides the result wins. Help, version
// and any --code form return at once with only their kind set, but an unknown argument before them
// returns Usage first. A repeated option overwrites the earlier value, so the last --port wins.
Options parseOptions(std::span<const std::string_view> args) {
    Options o;
    auto only = [](Options::Kind kind) {
        Options k;
        k.kind = kind;
        return k;
    };
    auto usage = [](std::string problem) {
        Options k;
        k.kind = Options::Usage;
        k.problem = std::move(problem);
        return k;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--help" || a == "-h") return only(Options::Help);
        if (a == "--version") return only(Options::Version);
        if (a == "--code" || a.substr(0, 7) == "--code=") return only(Options::CodeInArguments);
        if (a == "--open") {
            o.open = true;
            continue;
        }
        if (a == "--new-code") {
            // --new-code must be the only argument; with any other, even --open, it is a usage
            // error.
            if (args.size() != 1) return usage("--new-code takes no other arguments");
            return only(Options::NewCode);
        }
        if (a != "--port" && a != "--join" && a != "--code-file")
            return usage(a.substr(0, 1) == "-" ? "unknown option " + printable(a)
                                               : "unexpected argument " + printable(a));
        // The next argument is the value, unless it is missing or another option.
        const bool missing =
            i + 1 == args.size() ||
            (a != "--port" && (args[i + 1].empty() || args[i + 1].substr(0, 1) == "-"));
        // --port may take a value that is empty or starts with '-'; such a value then fails as
        // BadPort rather than as a missing value.
        if (missing) {
            if (a == "--join") return usage("--join needs the host of the session");
            if (a == "--code-file")
                return usage("--code-file needs the file that holds the join code");
            return usage("--port needs a port number");
        }
        // Consuming the value here makes the loop skip it.
        std::string_view v = args[++i];
        if (a == "--join") {
            o.coordinator = v;
            continue;
        }
        if (a == "--code-file") {
            o.codeFile = v;
            continue;
        }
        // Accepts up to five digits with a value from 1 to 65535; "70000" or "0" becomes BadPort,
        // with the text as typed kept in badPort.
        std::optional<unsigned> port = number(v, 5);
        if (!port || *port == 0 || *port > 65535) {
            o.kind = Options::BadPort;
            o.badPort = v;
            return o;
        }
        o.port = uint16_t(*port);
    }
    // This is checked after the loop, so the order of --open and --code-file does not matter.
    if (o.open && !o.codeFile.empty())
        return usage("--open holds a session without a join code, so it takes no --code-file");
    return o;
}

// Returns empty text when the typed text could be a code, and otherwise a reason that names the
// first bad character by its 1-based position. Dashes, spaces and tabs separate groups and are not
// counted, so "AB-CD" counts 4 symbols.
std::string codeProblem(std::string_view typed) {
    std::size_t symbols = 0;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const char c = typed[i];
        if (c == '-' || c == ' ' || c == '\t') continue;
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const std::string place =
            "character " + std::to_string(i + 1) + ", '" + printable(typed.substr(i, 1)) + "',";
        if (!digit && !letter) return place + " is not a letter or a digit";
        // U is refused in either case, even though it is a letter.
        if (c == 'U' || c == 'u') return place + " is a letter codes leave out";
        ++symbols;
    }
    // The count is compared with the seal limits only after every character has passed.
    if (symbols < seal::kCodeSymbols)
        return "it has " + std::to_string(symbols) + " letters and digits, and a code needs " +
               std::to_string(seal::kCodeSymbols);
    if (symbols > seal::kMaxCodeSymbols)
        return "it has " + std::to_string(symbols) + " letters and digits, more than the " +
               std::to_string(seal::kMaxCodeSymbols) + " a code may have";
    return "";
}

// Parses the Linux /proc stat line layout: the pid, the name in parentheses, then blank-separated
// fields. The name runs to the last ')', so a name that itself holds ')' or blanks stays whole.
std::optional<ProcessStat> parseProcessStat(std::string_view text) {
    const std::size_t open = text.find(" ("), close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    std::optional<unsigned> pid = number(text.substr(0, open), 10);
    // The pid must be 1 to 0x7FFFFFFF, the positive range of a 32-bit int.
    if (!pid || *pid == 0 || *pid > 0x7FFFFFFF) return std::nullopt;
    ProcessStat s;
    s.pid = int(*pid);
    s.name = text.substr(open + 2, close - open - 2);
    // After the name: state, parent, and so on; the start time is the 20th field after it.
    std::vector<std::string_view> rest = words(text.substr(close + 1));
    // rest[0] is the one-letter state, rest[1] the parent and rest[19] the start time. Fewer than
    // 20 fields fails the parse.
    if (rest.size() < 20 || rest[0].size() != 1) return std::nullopt;
    s.state = rest[0][0];
    std::optional<unsigned> parent = number(rest[1], 10);
    if (!parent || *parent > 0x7FFFFFFF) return std::nullopt;
    s.parent = int(*parent);
    std::string_view started = rest[19];
    // At most 19 digits are read, and any non-digit fails the whole parse.
    if (started.empty() || started.size() > 19) return std::nullopt;
    for (char c : started) {
        if (c < '0' || c > '9') return std::nullopt;
        s.started = s.started * 10 + unsigned(c - '0');
    }
    return s;
}

// Splits on blanks and newlines. Words that are not a pid from 1 to 0x7FFFFFFF are skipped rather
// than failing the parse, so "12 x 34\n" gives {12, 34}.
std::vector<int> parseChildren(std::string_view text) {
    std::vector<int> found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of(" \n", at);
        if (end == std::string_view::npos) end = text.size();
        std::optional<unsigned> pid = number(text.substr(at, end - at), 10);
        if (pid && *pid > 0 && *pid <= 0x7FFFFFFF) found.push_back(int(*pid));
        at = end + 1;
    }
    return found;
}

// Called at each look with the tool's Seen record, or with nothing when it was not found, and it
// schedules the next look kToolLookInterval ahead. Once it has reported anything but None, done_
// makes every later call return None.
ToolWatch::News ToolWatch::looked(Time now, std::optional<Seen> tool) {
    if (done_) return News::None;
    next_ = now + kToolLookInterval;
    // The first sighting, or the same record as before, is remembered and the watch keeps waiting.
    if (tool && (!seen_ || *seen_ == *tool)) {
        seen_ = tool;
        return News::None;
    }
    // Gone (or another process under its number): by the time it lived at most, it failed to
    // start or it has ended.
    if (seen_) {
        done_ = true;
        return now - seen_->at < kToolStartedAge ? News::DidNotStart : News::Ended;
    }
    // A tool never seen gets kToolStartWait from registration before it is reported as not
    // started.
    if (now - registered_ < kToolStartWait) return News::None;
    done_ = true;
    return News::DidNotStart;
}

namespace {

constexpr const char* kLockName = "lock";
constexpr const char* kKeyName = "session.key";

void closeFd(int& fd) {
    // fd is set to -1 afterwards, so a second call closes nothing.
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The names in the directory open as fd (which stays open), without "." and "..".
std::vector<std::string> namesIn(int fd) {
    std::vector<std::string> names;
    // closedir closes the descriptor handed to fdopendir, so a duplicate is used to keep fd open
    // for the caller.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* d = fdopendir(copy);
    if (!d) {
        ::close(copy);
        return names;
    }
    while (dirent* e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    closedir(d);
    return names;
}

// A descriptor closed when it goes.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() { closeFd(fd); }
};

// The key directory name under the directory open as base, when a korva that no longer runs left
// it: removed, and true.
bool removeIfAbandoned(int base, const std::string& name) {
    struct stat st {};
    // The entry must be a directory itself (symlinks are not followed) and must belong to this
    // user.
    if (fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid())
        return false;
    OwnedFd dir{openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat opened {};
    // The opened directory must be the same one stat saw, matched by device and inode, so the
    // entry cannot become another directory between the two steps.
    if (dir.fd < 0 || fstat(dir.fd, &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino || opened.st_uid != geteuid())
        return false;
    // Nothing but the lock and the key: a directory with anything else is not korva's to clear.
    std::vector<std::string> names = namesIn(dir.fd);
    // Sorting makes the comparison independent of readdir order. "lock" sorts before
    // "session.key".
    std::sort(names.begin(), names.end());
    if (names != std::vector<std::string>{kLockName, kKeyName}) return false;
    // O_NONBLOCK keeps the open from waiting on anything other than a regular file, which the next
    // check demands.
    OwnedFd lock{openat(dir.fd, kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (lock.fd < 0 || fstat(lock.fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_uid != geteuid())
        return false;
    // A running korva holds its lock. Held now by this sweep, the korva that made the directory
    // is gone; and as the key is still there, that korva had taken the lock before writing it.
    if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0 ||
        fstatat(dir.fd, kKeyName, &opened, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // The key goes first, then the lock, then the now-empty directory. Only the directory's
    // removal decides the result.
    unlinkat(dir.fd, kKeyName, 0);
    unlinkat(dir.fd, kLockName, 0);
    return unlinkat(base, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

// Matches what mkdtemp makes from "korva-XXXXXX": six letters or digits after the prefix, twelve
// characters in all.
bool isKeyDirectoryName(std::string_view name) {
    if (name.size() != 12 || name.substr(0, 6) != "korva-") return false;
    return std::all_of(name.begin() + 6, name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

// Returns how many directories were removed. A base that cannot be opened counts as none.
int sweepAbandonedKeyDirectories(const std::string& base) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int removed = 0;
    for (const std::string& name : namesIn(fd))
        if (isKeyDirectoryName(name) && removeIfAbandoned(fd, name)) ++removed;
    ::close(fd);
    return removed;
}

// Removes any earlier directory first. The base is the first entry in bases that is an absolute
// path to a writable, searchable directory, else /tmp. It makes a private directory, creates and
// locks the lock file, and only then writes the key. It returns empty text on success, or a reason
// after undoing its work.
std::string KeyDirectory::write(const std::vector<std::string>& bases,
                                std::span<const uint8_t> key) {
    remove();
    std::string base;
    for (const std::string& b : bases) {
        struct stat st {};
        if (!b.empty() && b[0] == '/' && stat(b.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            access(b.c_str(), W_OK | X_OK) == 0) {
            base = b;
            break;
        }
    }
    if (base.empty()) base = "/tmp";
    std::string pattern = base + "/korva-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return "cannot make a directory for the session key in " + base + ": " +
               std::strerror(errno);
    dir_ = pattern;
    dirFd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd_ >= 0)
        lockFd_ =
            openat(dirFd_, kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // lockFd_ also stays negative when the directory could not be opened. errno is saved because
    // remove() may change it.
    if (lockFd_ < 0) {
        int saved = errno;
        remove();
        return "cannot make the session key's directory: " + std::string(std::strerror(saved));
    }
    // Held until the key is gone. Where the file system has no locks the directory is simply
    // never swept.
    while (flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    // O_EXCL refuses a file that already exists, and fchmod sets 0600 whatever the umask left.
    int fd = openat(dirFd_, kKeyName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0 && fchmod(fd, 0600) == 0 &&
                   ::write(fd, key.data(), key.size()) == ssize_t(key.size());
    // errno is saved before close can change it.
    int saved = errno;
    if (fd >= 0) ::close(fd);
    if (!written) {
        remove();
        return "cannot write the session key: " + std::string(std::strerror(saved));
    }
    // path_ is set only on success, so an empty path means no key is written.
    path_ = dir_ + "/" + kKeyName;
    return "";
}

// Deletes the key and the lock, then the directory, then closes both descriptors. A repeated call
// does nothing, since the descriptors become -1 and dir_ becomes empty.
void KeyDirectory::remove() {
    if (dirFd_ >= 0) {
        unlinkat(dirFd_, kKeyName, 0);
        unlinkat(dirFd_, kLockName, 0);
    }
    if (!dir_.empty()) rmdir(dir_.c_str());
    closeFd(lockFd_);
    closeFd(dirFd_);
    dir_.clear();
    path_.clear();
}

namespace {

template <std::size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
    // Writes two lowercase digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff".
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
    // Uppercase digits are refused, so each byte array has exactly one accepted spelling, the one
    // hex() makes.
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
    // Splits at every single blank, and at <= size keeps a final empty word. So "A  B" or a
    // trailing blank yields an empty word, which then fails the count or unhex.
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

Hello parseHello(std::string_view line) {
    // The open hello must match kHello exactly. A sealed one must be the prefix followed by
    // exactly the challenge in hex, with nothing after it.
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
    // PROVE must be followed by exactly two hex fields, the challenge and then the proof, each of
    // its exact length.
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
    // Appends a blank and the hex of seal::tagLine over key, sender role, counter and line.
    return std::string(line) + " " + hex(seal::tagLine(key, sender, counter, line));
}

std::optional<std::string> untaggedLine(const seal::ChannelKey& key, seal::Role sender,
                                        uint64_t counter, std::string_view tagged) {
    // The tag follows the last blank, so the line itself may contain blanks.
    const std::size_t blank = tagged.rfind(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto tag = unhex<seal::kLineTagSize>(tagged.substr(blank + 1));
    if (!tag) return std::nullopt;
    const std::string_view line = tagged.substr(0, blank);
    // The tag is recomputed for the expected sender and counter and compared through
    // seal::proofMatches. A line tagged under another counter fails just as one under another key
    // would.
    if (!seal::proofMatches(seal::tagLine(key, sender, counter, line), *tag)) return std::nullopt;
    return std::string(line);
}

std::string Channel::tag(std::string_view line) {
    // Each line takes the current send count, which then grows by one, so lines must go out in the
    // order they were tagged.
    return taggedLine(key_, self_, sent_++, line);
}

std::optional<std::string> Channel::open(std::string_view tagged) {
    const seal::Role other =
        self_ == seal::Role::Coordinator ? seal::Role::Joiner : seal::Role::Coordinator;
    // A line is checked as sent by the other role. The receive count advances only when the tag
    // matches, so a refused line does not shift the count for the next one.
    auto line = untaggedLine(key_, other, received_, tagged);
    if (line) ++received_;
    return line;
}

bool JoinAttempts::allowed(uint32_t address, Time now) const {
    auto it = failures_.find(address);
    // An address is allowed unless it has kMaxFailedJoins failures that began less than
    // kFailureWindow ago.
    return it == failures_.end() || it->second.count < kMaxFailedJoins ||
           now - it->second.since >= kFailureWindow;
}

// A record older than the window is dropped and started anew. At kTrackedAddresses records,
// expired ones are cleared first, and if the map is still full the record with the oldest start is
// evicted, so the map stays within the limit.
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
        it = failures_.emplace(address, Failures{0, now}).first;
    }
    ++it->second.count;
}

// Picks the waiting entry to drop: among the addresses with the most entries, the one with the
// earliest deadline, where a tie keeps the first. For example, A(5), B(1), A(3) counts A twice and
// gives index 2. Empty input returns 0, which equals the size.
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

std::optional<std::string> takeLine(std::string& buffer) {
    // Removes and returns the text up to the first newline, without the newline. A line with no
    // newline yet stays in the buffer.
    std::size_t end = buffer.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
}

bool overlong(const std::string& buffer) {
    std::size_t end = buffer.find('\n');
    // Measures the first line, or the whole buffer when no newline has come yet, so an endless
    // line is caught before it ends.
    return (end == std::string::npos ? buffer.size() : end) > kMaxLine;
}

std::vector<uint8_t> encodeEvent(int32_t type, std::span<const uint8_t> data) {
    // Builds an 8-byte header, with the type and then the payload length written by put32,
    // followed by the payload.
    std::vector<uint8_t> bytes(8 + data.size());
    put32(&bytes[0], uint32_t(type));
    put32(&bytes[4], uint32_t(data.size()));
    std::copy(data.begin(), data.end(), bytes.begin() + 8);
    return bytes;
}

FrameStatus takeEvent(std::vector<uint8_t>& buffer, EventFrame& event) {
    if (buffer.size() < 8) return FrameStatus::Partial;
    auto length = int32_t(get32(&buffer[4]));
    // A negative or too-large length is Broken at once, without waiting for the payload.
    if (length < 0 || length > kMaxPayload) return FrameStatus::Broken;
    std::size_t whole = 8 + std::size_t(length);
    if (buffer.size() < whole) return FrameStatus::Partial;
    event.type = int32_t(get32(&buffer[0]));
    event.data.assign(buffer.begin() + 8, buffer.begin() + long(whole));
    // Only a whole frame is removed from the buffer; on Partial the buffer is left unchanged.
    buffer.erase(buffer.begin(), buffer.begin() + long(whole));
    return FrameStatus::Whole;
}

std::vector<uint8_t> sessionEvent(uint8_t kind, uint32_t address) {
    // The kind byte comes first, then the address's four bytes as stored in memory, which for
    // addresses from parseAddress is network order.
    const auto* a = reinterpret_cast<const uint8_t*>(&address);
    return {kind, a[0], a[1], a[2], a[3]};
}

std::vector<std::vector<uint8_t>> replayEvents(const Table& table) {
    std::vector<std::vector<uint8_t>> events;
    std::vector<uint8_t> start = sessionEvent(kNewSession, table.at(0));
    // The own slot plus one goes right after the kind byte, giving {kind, own + 1, a0, a1, a2,
    // a3}; own 2 is sent as 3.
    start.insert(start.begin() + 1, uint8_t(table.own() + 1));
    events.push_back(start);
    std::vector<uint32_t> placeholders;
    uint32_t candidate = 0x7FFE0000u;  // 127.254.0.0
    for (int h = 1; h <= table.last(); ++h) {
        uint32_t a = table.at(h);
        if (!a) {
            // Takes the next candidate in host order and skips it while a member already holds it.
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
