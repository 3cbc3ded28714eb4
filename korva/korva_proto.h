// korva's session protocol as pure code: the member table and its rules, and the readers of what
// comes from outside (the coordinator's lines, typed commands, the engine's Events, a join code as
// typed, the process files korva watches the audio tool by). Beside them, the one part that
// touches the file system: the session key's directory, and the sweep of those left behind.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/seal.h"
#include "lib/wire.h"

namespace korva {

constexpr uint16_t kDefaultPort = 4990;
constexpr std::string_view kHello = "HELLO korva 1";
constexpr std::size_t kMaxLine = 1024;  // longest line korva reads, without its line end

// Exactly a dotted quad ("10.30.0.1": four decimal numbers 0..255 without leading zeros); the
// address in network order. Nothing else is taken: no NUL, blank, sign or trailing byte.
std::optional<uint32_t> parseAddress(std::string_view text);
// Whether an address (network order) can be one member's host: not 0.x.x.x, not a multicast
// group, not the reserved or broadcast range from 240.0.0.0 on.
bool isHostAddress(uint32_t address);
std::string dotted(uint32_t address);

// Text from a peer made safe to print: bytes outside printable ASCII become \xNN, and a long
// text is cut.
std::string printable(std::string_view text);

// Why the table refused a change.
enum class Refusal {
    None,
    NoAddress,  // 0.0.0.0 names no host; the table uses it for a free slot
    NotAHost,   // a group, broadcast or reserved address: audio sent there reaches many or none
    Present,    // the host already holds a slot: it would hold two
    Full,
    Absent,
    OwnSlot,  // this host's own slot is freed only by this host leaving
    Opener,   // slot 0 is freed only by the end of the session
};
std::string_view explain(Refusal why);

struct Change {
    int slot = -1;  // the slot added or freed
    Refusal refusal = Refusal::None;
    explicit operator bool() const { return refusal == Refusal::None; }
};

// The session's member table as every engine holds it: slot = member handle. A new member takes
// the lowest free slot, as the engines do. The table never holds one address twice, slot 0 (the
// opening host) is never free, and this host's own slot keeps this host for as long as the table
// lives.
class Table {
  public:
    // The table of a host that opens a session: itself in slot 0.
    static Table opened(uint32_t self);
    // A table of given slots (0 = free) with this host in slot own; none when that breaks a rule
    // above, with the reason in why.
    static std::optional<Table> fromSlots(const std::array<uint32_t, kMaxMembers>& slots, int own,
                                          std::string* why = nullptr);

    uint32_t at(int slot) const { return slot_[std::size_t(slot)]; }
    int own() const { return own_; }
    uint32_t self() const { return at(own_); }
    int find(uint32_t address) const;  // -1 when absent
    bool full() const;
    int last() const;  // the highest slot in use

    Change add(uint32_t address);
    Change remove(uint32_t address);

    // "10.30.0.1 - 10.30.0.3": the slots up to the last in use, "-" for a free one.
    std::string describe() const;

  private:
    Table() = default;
    std::array<uint32_t, kMaxMembers> slot_{};
    int own_ = 0;
};

// The coordinator's answer to a joining host's hello:
//   WELCOME <own slot> <slot 0> <slot 1> ...   (each slot an address or "-")
//   REFUSED <reason>
struct Welcome {
    Table table;  // table.own() is the joining host's slot
};
struct Refused {
    std::string reason;  // printable
};
struct Malformed {
    std::string reason;
};
using Answer = std::variant<Welcome, Refused, Malformed>;
// self: the joining host's address, which the welcome must put in the slot it names.
Answer parseAnswer(std::string_view line, uint32_t self);

// A line from the coordinator to a member host: "JOIN <address>", "LEAVE <address>" or "QUIT".
struct CoordinatorLine {
    enum Kind { Join, Leave, Quit } kind;
    uint32_t address = 0;
};
std::optional<CoordinatorLine> parseCoordinatorLine(std::string_view line);

// What a coordinator's line did to a member host's table.
struct Outcome {
    enum Kind {
        Joined,   // address now holds slot
        Left,     // address no longer holds slot
        Ignored,  // no change; why says what was ignored
        Ended,    // the session ended
        Fatal,    // the table could no longer match the others': why says why
    } kind;
    int slot = -1;
    uint32_t address = 0;
    std::string why;
};
// Applies one line to the table. A line that is refused or fatal changes nothing.
Outcome applyCoordinatorLine(Table& table, std::string_view line);

// A command typed on korva's standard input.
struct Command {
    enum Kind { Nothing, Quit, Echo, Join, Leave, Unknown } kind = Nothing;
    std::string text;  // the echo's text
    uint32_t address = 0;
};
Command parseCommand(std::string_view line);

// korva's command line, without the program name. A join code is never taken from it: every
// user of the machine can read a command line.
struct Options {
    enum Kind { Run, Help, Version, Usage, BadPort, NewCode, CodeInArguments } kind = Run;
    uint16_t port = kDefaultPort;
    std::string coordinator;  // the host whose session to join; empty: open a session
    std::string badPort;      // the text given as a port, when it is none
    bool open = false;        // --open: no join code, plain datagrams
    std::string codeFile;     // --code-file FILE: the join code is the file's first line
    std::string problem;      // of Usage: what is wrong with the command line, printable
};
Options parseOptions(std::span<const std::string_view> args);

// Why a join code as typed is not one canonicalCode takes, in words for its user: the first
// character that no code is written in and its place, or how many symbols it has of how many are
// needed (or allowed). "" when the code is taken. The code itself is never repeated.
std::string codeProblem(std::string_view typed);

// --- The audio tool, watched from outside ----------------------------------------------------
// The engine starts the audio tool as its child and reaps it at once when it ends, so korva, the
// engine's parent, watches the engine's children in /proc for one named RQaudio.

// What korva reads of one process's /proc/PID/stat.
struct ProcessStat {
    int pid = 0;
    std::string name;  // comm: the file name it was started from, at most 15 bytes
    char state = '?';
    int parent = 0;
    unsigned long long started = 0;  // start time in clock ticks since boot: tells pid reuse
};
// The text of /proc/PID/stat; none when it is not one (the name may hold blanks and parentheses:
// it runs to the last ')').
std::optional<ProcessStat> parseProcessStat(std::string_view text);
// The text of /proc/PID/task/TID/children: process ids separated by blanks; what is not a
// number is skipped.
std::vector<int> parseChildren(std::string_view text);

constexpr std::string_view kAudioToolName = "RQaudio";
// How long after the engine has registered the tool must have been seen running; and how often
// korva looks, at most.
constexpr std::chrono::seconds kToolStartWait{10};
constexpr std::chrono::seconds kToolLookInterval{1};
// A tool gone before it was this old did not start (one that cannot open its display or a library
// ends within moments); one gone later had started and has ended.
constexpr std::chrono::seconds kToolStartedAge{3};

// Whether the audio tool started and is still running, from looks korva takes at most once every
// kToolLookInterval. The tool did not start when it is not seen within kToolStartWait of the
// engine's registration, or is gone before it is kToolStartedAge old; it has ended when it goes
// later. The news is given once, and after it none more.
class ToolWatch {
  public:
    using Time = std::chrono::steady_clock::time_point;
    enum class News { None, DidNotStart, Ended };
    // Who the tool is: its process id and start time (which tell it from a later process under
    // the same number), and when it started on the watch's clock.
    struct Seen {
        int pid = 0;
        unsigned long long started = 0;
        Time at{};
        bool operator==(const Seen& o) const { return pid == o.pid && started == o.started; }
    };
    explicit ToolWatch(Time registered) : registered_(registered), next_(registered) {}
    // When the next look is due; Time::max() once the news is given.
    Time nextLook() const { return done_ ? Time::max() : next_; }
    // A look at now found the tool (or none). The news it makes, if any.
    News looked(Time now, std::optional<Seen> tool);
    // The tool seen last, for a cheaper look: only whether that process is still the tool.
    const std::optional<Seen>& seen() const { return seen_; }

  private:
    Time registered_, next_;
    std::optional<Seen> seen_;
    bool done_ = false;
};

// --- The sealed join ------------------------------------------------------------------------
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

// Failed joins per address: after kMaxFailedJoins within kFailureWindow an address is refused
// until the window has passed. At most kTrackedAddresses are remembered; beyond that the one
// whose window began first is forgotten.
constexpr int kMaxFailedJoins = 5;
constexpr std::chrono::seconds kFailureWindow{60};
constexpr std::size_t kTrackedAddresses = 1024;
class JoinAttempts {
  public:
    using Time = std::chrono::steady_clock::time_point;
    bool allowed(uint32_t address, Time now) const;
    void failed(uint32_t address, Time now);
    std::size_t tracked() const { return failures_.size(); }

  private:
    struct Failures {
        int count = 0;
        Time since;
    };
    std::map<uint32_t, Failures> failures_;
};

// Connections waiting for their hello or proof; when too many wait, the one to turn away is of
// the address with the most waiting, and of those the one whose wait ends first (the longest
// waiting: a joiner that has just said hello got a fresh deadline and goes last). Never chosen
// by the address's value. The index into waiting, which must not be empty.
struct Waiting {
    uint32_t address = 0;
    std::chrono::steady_clock::time_point deadline;
};
std::size_t crowdVictim(std::span<const Waiting> waiting);

// Takes the next whole line (without its '\n') off the front of buffer; none while there is no
// line end yet.
std::optional<std::string> takeLine(std::string& buffer);
// True when buffer holds more than a line's worth of bytes without a line end.
bool overlong(const std::string& buffer);

// One Event on the framework channel: type and length (32-bit big-endian each), then the data.
struct EventFrame {
    int32_t type = 0;
    std::vector<uint8_t> data;
};
std::vector<uint8_t> encodeEvent(int32_t type, std::span<const uint8_t> data);
// Takes the next whole Event off the front of buffer. Partial: not all there yet. Broken: a
// length below 0 or above kMaxPayload.
enum class FrameStatus { Whole, Partial, Broken };
FrameStatus takeEvent(std::vector<uint8_t>& buffer, EventFrame& event);

// --- The session key's directory -------------------------------------------------------------
// The session key lives in a file only the user can read, "session.key", in a directory of its
// own made by mkdtemp ("korva-XXXXXX") under XDG_RUNTIME_DIR, else TMPDIR, else /tmp. Beside the
// key is "lock", which korva holds locked (flock) from before the key is written until after it
// is removed: a directory with a key whose lock is free belongs to a korva that no longer runs
// (killed), and a later korva removes it.
class KeyDirectory {
  public:
    KeyDirectory() = default;
    KeyDirectory(const KeyDirectory&) = delete;
    KeyDirectory& operator=(const KeyDirectory&) = delete;
    ~KeyDirectory() { remove(); }

    // Writes the key under the first usable base of bases (absolute directories korva can
    // write; "/tmp" when none is). An error's text, "" when written.
    std::string write(const std::vector<std::string>& bases, std::span<const uint8_t> key);
    // The key file's path; "" while there is none.
    const std::string& path() const { return path_; }
    void remove();

  private:
    std::string dir_, path_;
    int dirFd_ = -1, lockFd_ = -1;
};

// Whether name is one mkdtemp makes of "korva-XXXXXX".
bool isKeyDirectoryName(std::string_view name);

// Removes the key directories under base that korvas of this user left when they were killed:
// each named as korva names them, a directory (not a link) owned by this user, holding nothing
// but its lock and its key, the lock free. Anything else is left alone. The number removed.
int sweepAbandonedKeyDirectories(const std::string& base);

// The session Events that bring a freshly started engine to the table: a new session with this
// host as member own + 1, then every slot up to the last in handle order, free slots filled by
// placeholders that leave again at once, so that the engine's handles match the table's slots.
// Placeholders are loopback addresses that no slot holds.
std::vector<std::vector<uint8_t>> replayEvents(const Table& table);
constexpr uint8_t kNewSession = 0x3C, kNewPart = 0x3D, kQuitEngine = 0x3E, kDeletePart = 0x3F;
std::vector<uint8_t> sessionEvent(uint8_t kind, uint32_t address);

}  // namespace korva
