// Fuzzing korva's readers and member table: a welcome, then any number of lines applied in
// order. Checked after every line: the table never holds one address twice, the opener's slot
// and this host's own slot keep their hosts, a line that is refused or fatal changes nothing, a
// join takes the lowest free slot and a leave frees exactly the leaver's; at the end the table
// described and read back as a welcome is the same table, and the Events that bring an engine to
// it give the engine the same handles. Every address taken reads back as the same text. Every line
// read as a join code as typed is refused exactly when a problem is named, in printable words;
// read as a process's stat file it gives a name that is the line's own.
//
// Input: lines separated by '\n'. A first line that is a sound welcome for host 10.30.0.2 makes
// the rest the coordinator's lines to that member host; otherwise the table is the opening
// host's own (10.30.0.1), and the rest are commands typed there. The whole input is also read as
// a stream of framework Events.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/event.h"
#include "korva/address.h"
#include "korva/commands.h"
#include "korva/coordinator_lines.h"
#include "korva/lines.h"
#include "korva/member_table.h"
#include "korva/options.h"
#include "korva/text.h"
#include "korva/tool_watch.h"
#include "lib/seal.h"
#include "tests/fuzz/invariant.h"

using namespace korva;
using framework::encodeEvent;
using framework::EventFrame;
using framework::FrameStatus;
using framework::kNewPart;
using framework::kNewSession;
using framework::takeEvent;

namespace {

using Slots = std::array<uint32_t, kMaxMembers>;

Slots slotsOf(const Table& t) {
    Slots s{};
    for (int h = 0; h < kMaxMembers; ++h) s[std::size_t(h)] = t.at(h);
    return s;
}

int lowestFree(const Slots& s) {
    for (int h = 0; h < kMaxMembers; ++h)
        if (!s[std::size_t(h)]) return h;
    return -1;
}

void checkTable(const Table& t, uint32_t self, int own, uint32_t opener) {
    for (int h = 0; h < kMaxMembers; ++h)
        for (int k = h + 1; k < kMaxMembers; ++k)
            check(!t.at(h) || t.at(h) != t.at(k), "one address in two slots");
    check(t.own() == own && t.self() == self, "the own slot lost its host");
    check(t.at(0) == opener, "the opener's slot lost its host");
    for (int h = 0; h < kMaxMembers; ++h)
        if (t.at(h)) check(t.find(t.at(h)) == h, "find disagrees with the slots");
}

// A join or a leave did exactly that, and anything else changed nothing.
void checkChange(const Slots& before, const Table& after, bool joined, bool left, int slot,
                 uint32_t address) {
    Slots expected = before;
    if (joined) {
        check(slot == lowestFree(before), "a join did not take the lowest free slot");
        expected[std::size_t(slot)] = address;
    }
    if (left) {
        check(slot >= 0 && before[std::size_t(slot)] == address, "a leave freed another slot");
        expected[std::size_t(slot)] = 0;
    }
    check(slotsOf(after) == expected, "a line changed more than it said, or a refusal changed");
}

void checkAddressText(std::string_view text) {
    if (auto a = parseAddress(text)) check(dotted(*a) == text, "an address read loosely");
}

void checkPrintable(const std::string& text) {
    for (char c : text) check(c >= 0x20 && c < 0x7F, "printable text holds a control byte");
}

void checkCodeAndStat(const std::string& line) {
    const std::string problem = codeProblem(line);
    check(seal::canonicalCode(line).has_value() == problem.empty(),
          "a code's problem disagrees with the code taken");
    checkPrintable(problem);
    if (auto st = parseProcessStat(line))
        check(st->pid > 0 && st->parent >= 0 && line.find(st->name) != std::string::npos,
              "a process's stat read loosely");
    for (int pid : parseChildren(line)) check(pid > 0, "a child that is no process");
}

// The engine's handles after the Events: a new session puts the initiator at 0, a new part
// takes the lowest free handle unless its host is present, a deleted part frees its host's.
Slots engineAfter(const std::vector<std::vector<uint8_t>>& events, int& local) {
    Slots members{};
    for (const auto& e : events) {
        uint32_t a = 0;
        std::memcpy(&a, &e[e[0] == kNewSession ? 2 : 1], 4);
        if (e[0] == kNewSession) {
            members = {};
            members[0] = a;
            local = e[1] - 1;
        } else if (e[0] == kNewPart) {
            bool present = false;
            for (uint32_t m : members) present = present || m == a;
            int h = lowestFree(members);
            if (!present && h >= 0) members[std::size_t(h)] = a;
        } else {
            for (uint32_t& m : members)
                if (m == a) m = 0;
        }
    }
    return members;
}

void checkFinal(const Table& t) {
    Answer again = parseAnswer("WELCOME " + std::to_string(t.own()) + " " + t.describe(), t.self());
    if (t.own() > 0) {
        auto* w = std::get_if<Welcome>(&again);
        check(w && slotsOf(w->table) == slotsOf(t), "the table does not read back as a welcome");
    }
    int local = -1;
    check(engineAfter(replayEvents(t), local) == slotsOf(t) && local == t.own(),
          "the replay gives the engine other handles");
}

void readEvents(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buffer(data, data + size);
    EventFrame e;
    FrameStatus s;
    std::size_t left = buffer.size();
    while ((s = takeEvent(buffer, e)) == FrameStatus::Whole) {
        check(buffer.size() == left - 8 - e.data.size(), "an Event took other than its bytes");
        check(e.data.size() <= std::size_t(kMaxPayload), "an Event beyond the bound");
        auto again = encodeEvent(e.type, e.data);
        std::vector<uint8_t> copy = again;
        EventFrame f;
        check(takeEvent(copy, f) == FrameStatus::Whole && f.type == e.type && f.data == e.data &&
                  copy.empty(),
              "an Event does not encode back");
        left = buffer.size();
    }
    check(buffer.size() == left, "a partial or broken Event was consumed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readEvents(data, size);

    std::string input(reinterpret_cast<const char*>(data), size);
    std::string buffer = input;
    std::vector<std::string> lines;
    while (!overlong(buffer))
        if (auto l = takeLine(buffer))
            lines.push_back(*l);
        else
            break;
    for (const std::string& l : lines) check(l.size() <= kMaxLine, "a line too long was taken");
    for (const std::string& l : lines) checkCodeAndStat(l);
    if (!overlong(buffer)) check(buffer.find('\n') == std::string::npos, "a line left behind");
    if (buffer.size() <= kMaxLine && !overlong(buffer)) lines.push_back(buffer);
    if (lines.empty()) return 0;

    const uint32_t member = *parseAddress("10.30.0.2"), opener = *parseAddress("10.30.0.1");
    Answer answer = parseAnswer(lines[0], member);
    if (auto* r = std::get_if<Refused>(&answer)) checkPrintable(r->reason);
    if (auto* w = std::get_if<Welcome>(&answer)) {
        // A member host applying its coordinator's lines.
        Table t = w->table;
        const int own = t.own();
        const uint32_t first = t.at(0);
        checkTable(t, member, own, first);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            checkAddressText(lines[i]);
            Slots before = slotsOf(t);
            Outcome o = applyCoordinatorLine(t, lines[i]);
            checkTable(t, member, own, first);
            checkChange(before, t, o.kind == Outcome::Joined, o.kind == Outcome::Left, o.slot,
                        o.address);
            if (o.kind == Outcome::Ended || o.kind == Outcome::Fatal) break;
        }
        checkFinal(t);
        return 0;
    }
    // The opening host: its own commands, and the coordinator's lines applied as it would.
    Table t = Table::opened(opener);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        checkAddressText(lines[i]);
        checkPrintable(printable(lines[i]));
        Command c = parseCommand(lines[i]);
        std::optional<CoordinatorLine> l = parseCoordinatorLine(lines[i]);
        bool join = c.kind == Command::Join || (l && l->kind == CoordinatorLine::Join);
        bool leave = c.kind == Command::Leave || (l && l->kind == CoordinatorLine::Leave);
        uint32_t address = l ? l->address : c.address;
        if (!join && !leave) continue;
        Slots before = slotsOf(t);
        Change done = join ? t.add(address) : t.remove(address);
        checkTable(t, opener, 0, opener);
        checkChange(before, t, join && done, leave && done, done.slot, address);
    }
    checkFinal(t);
    return 0;
}
