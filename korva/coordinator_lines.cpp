// What the coordinator tells a member host.
#include "korva/coordinator_lines.h"

#include <array>
#include <utility>
#include <vector>

#include "korva/address.h"
#include "korva/text.h"

namespace korva {

Answer parseAnswer(std::string_view line, uint32_t self) {
    std::vector<std::string_view> w = words(line);
    if (!w.empty() && w[0] == "REFUSED") {
        // w[0] is REFUSED, so find lands on that first word and the 7 skips its letters; the
        // reason is cut from the raw line, not rejoined from w, so its inner spacing stays as
        // sent.
        std::string_view reason = line.substr(line.find("REFUSED") + 7);
        while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
        return Refused{printable(reason)};
    }
    if (w.empty() || w[0] != "WELCOME") return Malformed{"neither WELCOME nor REFUSED"};
    if (w.size() < 2) return Malformed{"no slot for this host"};
    std::optional<unsigned> own = number(w[1], 2);
    // The own slot must lie from 1 to kMaxMembers - 1: slot 0 is never accepted as the joining
    // host's own.
    if (!own || *own < 1 || *own >= unsigned(kMaxMembers))
        return Malformed{quoted(w[1]) + " is not a slot from 1 to " +
                         std::to_string(kMaxMembers - 1)};
    // w.size() is at least 2 here, so this cannot wrap. Fewer slot words than kMaxMembers is
    // allowed: slots not named stay 0, as a "-" leaves them.
    if (w.size() - 2 > std::size_t(kMaxMembers))
        return Malformed{"more than " + std::to_string(kMaxMembers) + " slots"};
    std::array<uint32_t, kMaxMembers> slots{};
    for (std::size_t i = 2; i < w.size(); ++i) {
        if (w[i] == "-") continue;
        std::optional<uint32_t> a = parseAddress(w[i]);
        if (!a) return Malformed{quoted(w[i]) + " is not an address"};
        if (!*a) return Malformed{"0.0.0.0 is not a host"};
        if (!isHostAddress(*a)) return Malformed{dotted(*a) + " is not the address of one host"};
        slots[i - 2] = *a;
    }
    std::string why;
    // fromSlots does the checks across slots and fills why when it refuses. For "WELCOME 2 A - B",
    // slots holds A, 0, B and zeros after, own is 2, and the check below then needs B to be self.
    std::optional<Table> table = Table::fromSlots(slots, int(*own), &why);
    if (!table) return Malformed{why};
    if (table->self() != self)
        return Malformed{"slot " + std::to_string(int(*own)) + " holds " + dotted(table->self()) +
                         ", not this host (" + dotted(self) + ")"};
    return Welcome{*table};
}

std::optional<CoordinatorLine> parseCoordinatorLine(std::string_view line) {
    if (line == "QUIT") return CoordinatorLine{CoordinatorLine::Quit, 0};
    for (auto [verb, kind] : {std::pair{std::string_view("JOIN "), CoordinatorLine::Join},
                              std::pair{std::string_view("LEAVE "), CoordinatorLine::Leave}}) {
        // Each verb carries its trailing space, so "JOIN" alone or "JOINX" matches neither and the
        // line yields nullopt.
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
            // Present is told apart from the other refusals so the message can name the slot the
            // address already holds.
            case Refusal::Present:
                return {
                    Outcome::Fatal, c.slot, l->address,
                    who + " already holds slot " + std::to_string(c.slot) + ": it would hold two"};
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
        // A remove refusal other than NoAddress leaves the table as it was and is reported as
        // Ignored, not Fatal.
        default:
            return {Outcome::Ignored, c.slot, l->address, std::string(explain(c.refusal))};
    }
}

}  // namespace korva
