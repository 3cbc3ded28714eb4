// The recorder's index file: when the recording began and, per member, its address and when it
// was heard; and durations as people read them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "audio/frame.h"

namespace recording {

constexpr int kRate = media::kRate;  // samples a second on the time line

// A member as the index shows it: heard first and last (time line positions in samples).
struct Heard {
    int64_t first = -1, last = -1;
    long frames = 0;
    uint32_t address = 0;  // network order, when first heard; 0: not known
};

// The index: when the recording began (wall clock, milliseconds since the epoch) and every
// member heard.
struct Index {
    int64_t startedMs = 0;
    std::map<int, Heard> members;
};
std::string formatIndex(const Index& index);
// Reads an index written by formatIndex; none when the text is not one.
std::optional<Index> parseIndex(std::string_view text);

// "1 h 02 min 05 s", "3 min 20 s", "12.3 s".
std::string describeDuration(int64_t samples);

}  // namespace recording
