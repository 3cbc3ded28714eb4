// Whom the coordinator turns away before a join: addresses with too many failed joins, and the
// one to go when too many connections wait for their hello.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

namespace korva {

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

}  // namespace korva
