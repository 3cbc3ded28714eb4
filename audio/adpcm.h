// IMA ADPCM: 16-bit samples to 4-bit codes and back, two codes per byte, high nibble first.
#pragma once

#include <cstdint>

struct AdpcmState {
    int16_t prevValue = 0;  // predictor: the last reconstructed sample
    uint8_t stepIndex = 0;  // index into the step size table, 0..88
};

constexpr int kAdpcmMaxStepIndex = 88;

// Codes n samples into (n + 1) / 2 bytes; state carries over to the next call.
void adpcm_coder(const int16_t* samples, uint8_t* codes, int n, AdpcmState& state);
// Decodes n samples from (n + 1) / 2 bytes; state carries over to the next call. The state's
// step index must be 0..88.
void adpcm_decoder(const uint8_t* codes, int16_t* samples, int n, AdpcmState& state);
