// Test signals at 8000 Hz that behave like speech for the codecs.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

// Voiced speech in miniature: harmonics of a pitch around 120 Hz shaped by two formant peaks
// (700 Hz and 1800 Hz), a syllable-rate envelope and a little noise. Peaks stay near 12000.
// With glide above 0 the pitch wanders by up to that fraction, slowly and differently for each
// seed, so that no stretch of the signal repeats an earlier one (a receiver's frames can then be
// found in it by their sound alone).
inline std::vector<int16_t> speechLike(std::size_t n, unsigned seed, double glide = 0) {
    constexpr double kRate = 8000, kPitch = 120;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
    std::uniform_int_distribution<int> noise(-150, 150);
    std::vector<double> weight, offset;
    for (int h = 1; kPitch * h < 3400; ++h) {
        double f = kPitch * h;
        weight.push_back(std::exp(-std::pow((f - 700) / 250, 2)) +
                         0.6 * std::exp(-std::pow((f - 1800) / 350, 2)) + 0.03);
        offset.push_back(phase(rng));
    }
    double total = 0;
    for (double w : weight) total += w;
    const double wander = phase(rng);
    std::vector<int16_t> s(n);
    double cycles = 0;  // pitch periods so far
    for (std::size_t k = 0; k < n; ++k) {
        double t = double(k) / kRate;
        double v = 0;
        for (std::size_t h = 0; h < weight.size(); ++h)
            v += weight[h] * std::sin(2 * std::numbers::pi * cycles * double(h + 1) + offset[h]);
        double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 4 * t);
        s[k] = int16_t(std::lround(12000 * envelope * v / total) + noise(rng));
        double pitch = kPitch * (1 + glide * std::sin(2 * std::numbers::pi * 0.37 * t + wander));
        cycles += pitch / kRate;
    }
    return s;
}
