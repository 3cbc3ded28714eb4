// IMA ADPCM coder and decoder.
#include "audio/adpcm.h"

#include <algorithm>
#include <array>

namespace {

// Indexed by the whole 4-bit code, sign bit included; the value is added to the step index after
// each sample, then clamped.
constexpr std::array<int, 16> indexTable = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// One step size per step index 0..kAdpcmMaxStepIndex.
constexpr std::array<int, 89> stepsizeTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

int clampSample(int v) {
    return std::clamp(v, -32768, 32767);
}
int clampIndex(int x) {
    return std::clamp(x, 0, kAdpcmMaxStepIndex);
}

}  // namespace

void adpcm_coder(const int16_t* samples, uint8_t* codes, int n, AdpcmState& state) {
    int p = state.prevValue;
    int x = state.stepIndex;
    int s = stepsizeTable[std::size_t(x)];
    int kept = -1;  // high nibble waiting for its pair
    for (int i = 0; i < n; ++i) {
        int d = samples[i] - p;
        int sign = 0;
        if (d < 0) {
            sign = 8;
            d = -d;
        }
        int code = 0;
        // The coder rebuilds vpdiff exactly as the decoder will, so its predictor p follows the
        // decoder's output rather than the input.
        int vpdiff = s >> 3;
        if (d >= s) {
            code = 4;
            d -= s;
            vpdiff += s;
        }
        s >>= 1;
        if (d >= s) {
            code |= 2;
            d -= s;
            vpdiff += s;
        }
        s >>= 1;
        if (d >= s) {
            code |= 1;
            vpdiff += s;
        }
        // Example: with p 0, s 7 and sample 10, the bits give code 6 and vpdiff 7 + 3 = 10, so p
        // becomes 10.
        p = clampSample(sign ? p - vpdiff : p + vpdiff);
        code |= sign;
        x = clampIndex(x + indexTable[std::size_t(code)]);
        s = stepsizeTable[std::size_t(x)];
        if (kept < 0) {
            kept = code;
        } else {
            *codes++ = uint8_t(kept << 4 | code);
            kept = -1;
        }
    }
    // For odd n, the last byte holds one code with a zero low nibble, so exactly (n + 1) / 2 bytes
    // are written.
    if (kept >= 0) *codes = uint8_t(kept << 4);
    state.prevValue = int16_t(p);
    state.stepIndex = uint8_t(x);
}

void adpcm_decoder(const uint8_t* codes, int16_t* samples, int n, AdpcmState& state) {
    int p = state.prevValue;
    int x = state.stepIndex;
    // The stored stepIndex is used unclamped here; only later indices pass through clampIndex.
    int s = stepsizeTable[std::size_t(x)];
    for (int i = 0; i < n; ++i) {
        // Even samples take the high nibble, matching the coder's packing.
        int code = (i % 2 == 0) ? codes[i / 2] >> 4 : codes[i / 2] & 0x0F;
        x = clampIndex(x + indexTable[std::size_t(code)]);
        int vpdiff = s >> 3;
        if (code & 4) vpdiff += s;
        if (code & 2) vpdiff += s >> 1;
        if (code & 1) vpdiff += s >> 2;
        p = clampSample(code & 8 ? p - vpdiff : p + vpdiff);
        s = stepsizeTable[std::size_t(x)];
        samples[i] = int16_t(p);
    }
    state.prevValue = int16_t(p);
    state.stepIndex = uint8_t(x);
}
