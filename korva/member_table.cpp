// The session's member table and its rules.
#include "korva/member_table.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/event.h"
#include "korva/address.h"

namespace korva {

// Keeps the session's member table as an array whose index is the member handle and whose 0 entry
// marks a free slot. opened and fromSlots build a table, add and remove change it under the
// refusal rules, and explain turns a refusal into the text korva says. replayEvents turns a table
// into the session Events that give a fresh engine the same handles.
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
    // Reached only for a value outside the named Refusals, since every enumerator returns inside
    // the switch.
    return "refused";
}

Table Table::opened(uint32_t self) {
    Table t;
    t.slot_[0] = self;
    t.own_ = 0;
    return t;
}

std::optional<Table> Table::fromSlots(const std::array<uint32_t, kMaxMembers>& slots, int own,
                                      std::string* why) {
    auto refuse = [&](std::string reason) -> std::optional<Table> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    // own is range-checked first, because the next checks index slots with it.
    if (own < 0 || own >= kMaxMembers) return refuse("slot " + std::to_string(own) + " is no slot");
    if (!slots[0]) return refuse("slot 0 (the opening host) is free");
    if (!slots[std::size_t(own)])
        return refuse("this host's slot " + std::to_string(own) + " is free");
    // Free slots are skipped, so two zeros never count as one address held twice.
    for (int h = 0; h < kMaxMembers; ++h)
        for (int k = h + 1; k < kMaxMembers; ++k)
            if (slots[std::size_t(h)] && slots[std::size_t(h)] == slots[std::size_t(k)])
                return refuse(dotted(slots[std::size_t(h)]) + " holds two slots, " +
                              std::to_string(h) + " and " + std::to_string(k));
    Table t;
    t.slot_ = slots;
    t.own_ = own;
    return t;
}

int Table::find(uint32_t address) const {
    // 0 marks a free slot, so without this guard find(0) would return the first free slot.
    if (!address) return -1;
    for (int h = 0; h < kMaxMembers; ++h)
        if (slot_[std::size_t(h)] == address) return h;
    return -1;
}

bool Table::full() const {
    return std::all_of(slot_.begin(), slot_.end(), [](uint32_t a) { return a != 0; });
}

int Table::last() const {
    int h = kMaxMembers - 1;
    while (h > 0 && !slot_[std::size_t(h)]) --h;
    return h;
}

Change Table::add(uint32_t address) {
    if (!address) return {-1, Refusal::NoAddress};
    if (!isHostAddress(address)) return {-1, Refusal::NotAHost};
    // Gives back the slot already held, so the caller can name it.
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
    // On the opening host own_ is 0, so removing itself is refused as OwnSlot before the Opener
    // check.
    if (h == own_) return {h, Refusal::OwnSlot};
    if (h == 0) return {h, Refusal::Opener};
    slot_[std::size_t(h)] = 0;
    return {h, Refusal::None};
}

// Slots {A, 0, B, 0, …} give "A - B": free slots after the last in use are left out.
std::string Table::describe() const {
    std::string text;
    for (int h = 0; h <= last(); ++h) {
        uint32_t a = slot_[std::size_t(h)];
        if (h) text += ' ';
        text += a ? dotted(a) : "-";
    }
    return text;
}

std::vector<std::vector<uint8_t>> replayEvents(const Table& table) {
    std::vector<std::vector<uint8_t>> events;
    events.push_back(framework::newSessionEvent(uint8_t(table.own() + 1), table.at(0)));
    std::vector<uint32_t> placeholders;
    uint32_t candidate = 0x7FFE0000u;  // 127.254.0.0
    for (int h = 1; h <= table.last(); ++h) {
        uint32_t a = table.at(h);
        if (!a) {
            do a = htonl(++candidate);
            while (table.find(a) >= 0);
            placeholders.push_back(a);
        }
        events.push_back(framework::sessionEvent(framework::kNewPart, a));
    }
    for (uint32_t a : placeholders)
        events.push_back(framework::sessionEvent(framework::kDeletePart, a));
    return events;
}

}  // namespace korva
