// The recorder's index file.
#include "recorder/recording_index.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "lib/wire.h"

namespace recording {

namespace {

// Three decimals, so below a millisecond is lost: were kRate 8000, 12345 samples would print as
// 1.543.
std::string seconds(int64_t samples) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", double(samples) / kRate);
    return text;
}

}  // namespace

// Members come out in handle order, as the map holds them; an unknown address, 0, is printed as
// "-".
std::string formatIndex(const Index& index) {
    std::string s = "rqrecord index\n";
    char when[64] = "";
    std::time_t t = std::time_t(index.startedMs / 1000);
    std::tm utc{};
    // When gmtime_r fails, the time text stays empty and the line ends after the milliseconds and
    // a space.
    if (gmtime_r(&t, &utc)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    s += "started " + std::to_string(index.startedMs) + " " + when + "\n";
    // A member's address is the one its host had when the member was first heard: a handle that
    // another host takes later keeps the address of the first.
    s += "handle address_when_first_heard first_heard_s last_heard_s frames\n";
    for (const auto& [handle, h] : index.members) {
        in_addr a{};
        a.s_addr = h.address;
        s += std::to_string(handle) + " " + (h.address ? inet_ntoa(a) : "-") + " " +
             seconds(h.first) + " " + seconds(h.last) + " " + std::to_string(h.frames) + "\n";
    }
    return s;
}

// The started line's first two words are read and the rest, the readable time, is ignored; the
// column titles line is skipped unchecked. Any member line with a missing or out-of-range field
// rejects the whole index.
std::optional<Index> parseIndex(std::string_view text) {
    std::istringstream lines{std::string(text)};
    std::string line;
    Index index;
    if (!std::getline(lines, line) || line != "rqrecord index") return std::nullopt;
    if (!std::getline(lines, line)) return std::nullopt;
    {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word >> index.startedMs) || word != "started" || index.startedMs < 0)
            return std::nullopt;
    }
    if (!std::getline(lines, line)) return std::nullopt;  // column titles
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        int handle = -1;
        std::string address;
        double first = 0, last = 0;
        long frames = 0;
        if (!(words >> handle >> address >> first >> last >> frames)) return std::nullopt;
        // !(first >= 0) also rejects NaN, and the 1e9 bound keeps the sample count within int64.
        if (handle < 0 || handle >= kMaxMembers || frames < 0 || !(first >= 0) ||
            !(last >= first) || last > 1e9)
            return std::nullopt;
        Heard h;
        // Rounds to the nearest sample, so a round trip may move a value: were kRate 8000, 1.543
        // gives 12344, not 12345.
        h.first = int64_t(first * kRate + 0.5);
        h.last = int64_t(last * kRate + 0.5);
        h.frames = frames;
        in_addr a{};
        // An unreadable address leaves 0 without rejecting the line; a repeated handle keeps its
        // last line.
        if (address != "-" && inet_pton(AF_INET, address.c_str(), &a) == 1) h.address = a.s_addr;
        index.members[handle] = h;
    }
    return index;
}

std::string describeDuration(int64_t samples) {
    const int64_t tenths = samples * 10 / kRate;
    const int64_t s = tenths / 10;
    char text[48];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%" PRId64 " h %02" PRId64 " min %02" PRId64 " s",
                      s / 3600, s / 60 % 60, s % 60);
    else if (s >= 60)
        std::snprintf(text, sizeof text, "%" PRId64 " min %02" PRId64 " s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%" PRId64 ".%" PRId64 " s", s, tenths % 10);
    return text;
}

}  // namespace recording
