// The session's member table and its rules: which host holds which member handle.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/wire.h"

namespace korva {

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

// The session Events that bring a freshly started engine to the table: a new session with this
// host as member own + 1, then every slot up to the last in handle order, free slots filled by
// placeholders that leave again at once, so that the engine's handles match the table's slots.
// Placeholders are loopback addresses that no slot holds.
std::vector<std::vector<uint8_t>> replayEvents(const Table& table);

}  // namespace korva
