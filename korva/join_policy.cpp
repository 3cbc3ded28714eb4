// Whom the coordinator turns away before a join.
#include "korva/join_policy.h"

#include <algorithm>

namespace korva {

// Refused only with at least kMaxFailedJoins failures inside the window counted from the first
// failure: five failures from t=0 s refuse until t=60 s.
bool JoinAttempts::allowed(uint32_t address, Time now) const {
    auto it = failures_.find(address);
    return it == failures_.end() || it->second.count < kMaxFailedJoins ||
           now - it->second.since >= kFailureWindow;
}

void JoinAttempts::failed(uint32_t address, Time now) {
    auto it = failures_.find(address);
    // A window that has run out starts over, so old failures stop counting.
    if (it != failures_.end() && now - it->second.since >= kFailureWindow) {
        failures_.erase(it);
        it = failures_.end();
    }
    if (it == failures_.end()) {
        // When full, expired entries go first; only if none has expired is the entry whose window
        // began first evicted.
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

std::size_t crowdVictim(std::span<const Waiting> waiting) {
    std::map<uint32_t, std::size_t> count;
    std::size_t most = 0;
    // First pass: a count per address and the largest of them.
    for (const Waiting& w : waiting) most = std::max(most, ++count[w.address]);
    std::size_t victim = waiting.size();
    // Among the most crowded addresses the earliest deadline wins, and strict < keeps the first on
    // ties: addresses A, A, B with deadlines 3, 1, 2 give index 1.
    for (std::size_t i = 0; i < waiting.size(); ++i)
        if (count[waiting[i].address] == most &&
            (victim == waiting.size() || waiting[i].deadline < waiting[victim].deadline))
            victim = i;
    return victim;
}

}  // namespace korva
