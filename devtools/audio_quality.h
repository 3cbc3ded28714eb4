// How well one member heard another: the audio a receiver played for a sender, compared with what
// the sender's microphone played. The receiver's output holds the sender's 100 ms frames in order,
// with silence wherever nothing was queued (before the first frame, during pauses and for frames
// that never came) and now and then a 10 ms grain left out where its playout trimmed a backlog;
// the comparison leaves the silence out and finds the audio, grain by grain, in the microphone's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/frame.h"  // the frame: media::kFrameSamples

struct HeardQuality {
    std::size_t soundFrames = 0;  // whole 100 ms frames of sound in the output
    std::size_t frames = 0;       // 100 ms frames of sound compared (up to the microphone's end)
    std::size_t exactFrames = 0;  // frames equal to the microphone's audio sample for sample
    std::size_t skipped = 0;      // microphone frames between matched ones that were not heard
    std::size_t trimmed = 0;      // microphone samples left out, in grains, less than a frame
    long firstOffset = -1;        // where the first frame begins in the microphone's audio
    double snrDb = 0;             // over all frames, against the microphone's audio
    double correlation = 0;       // normalised cross-correlation over all frames
};

// The output with every run of at least minRun zero samples removed.
std::vector<int16_t> withoutSilence(std::span<const int16_t> output, std::size_t minRun);

// Compares what a receiver played (its whole output for the sender) with the sender's microphone.
HeardQuality compareHeard(std::span<const int16_t> microphone, std::span<const int16_t> output);
