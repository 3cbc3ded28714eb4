// Small pieces the fuzz harnesses share: reading back what the code wrote to a pipe, and the
// record of one call of a data callback.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <vector>

// Everything waiting in a non-blocking pipe.
inline std::vector<uint8_t> drain(int fd) {
    std::vector<uint8_t> all;
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) all.insert(all.end(), chunk, chunk + n);
    return all;
}

// One call of a callback that hands over data: its type, the data pointer and the length.
struct Call {
    int type;
    const uint8_t* data;
    int length;
    bool operator==(const Call&) const = default;
};
