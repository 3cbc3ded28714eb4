// Adaptive playout of one output port.
#include "audio/playout.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "audio/al.h"

namespace {

using Clock = Playout::Clock;

int samplesIn(Clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return int(std::clamp<long long>(us * kAudioRate / 1000000, 0, 1 << 24));
}

Clock::duration durationOf(int samples) {
    return std::chrono::microseconds(int64_t(samples) * 1000000 / kAudioRate);
}

int wholeGrains(int samples) {
    return (samples + Playout::kGrain - 1) / Playout::kGrain * Playout::kGrain;
}

// The count quietest whole grains of the frame (at most 32 looked at), as bits.
uint32_t quietestGrains(std::span<const int16_t> frame, int count) {
    const std::size_t grains = std::min<std::size_t>(frame.size() / Playout::kGrain, 32);
    std::vector<std::pair<int64_t, std::size_t>> energy(grains);
    for (std::size_t g = 0; g < grains; ++g) {
        int64_t e = 0;
        for (std::size_t i = g * Playout::kGrain; i < (g + 1) * Playout::kGrain; ++i)
            e += int64_t(frame[i]) * frame[i];
        energy[g] = {e, g};
    }
    const std::size_t take = std::min(grains, std::size_t(count));
    std::partial_sort(energy.begin(), energy.begin() + long(take), energy.end());
    uint32_t bits = 0;
    for (std::size_t k = 0; k < take; ++k) bits |= uint32_t(1) << energy[k].second;
    return bits;
}

}  // namespace

int Playout::surplus() const {
    if (seen_ < kWindow) return 0;
    return *std::min_element(queuedSeen_, queuedSeen_ + kWindow) - margin_;
}

Playout::Plan Playout::arrive(Clock::time_point now, int queued, std::span<const int16_t> frame) {
    Plan plan;
    const int before = margin_;
    if (queued < 0) queued = started_ && dryAt_ > now ? samplesIn(dryAt_ - now) : 0;
    const bool late = started_ && queued == 0 && now > dryAt_;
    if (!started_ || (late && now - dryAt_ > kPause)) {
        // A talk starts: its first frame waits the margin.
        started_ = true;
        plan.silence = std::max(0, margin_ - queued);
        steady_ = now;
        seen_ = 0;
    } else if (late) {
        // The port ran dry: the margin grows by the lateness seen and a grain to spare, and this
        // frame waits it.
        margin_ = std::min(kCeiling, margin_ + wholeGrains(samplesIn(now - dryAt_)) + kGrain);
        plan.silence = margin_;
        steady_ = now;
        seen_ = 0;
    } else {
        queuedSeen_[next_] = queued;
        next_ = (next_ + 1) % kWindow;
        seen_ = std::min(seen_ + 1, kWindow);
        // A surplus that stayed over the last frames goes a quarter at a time, in grains taken
        // at the frame's quietest places, so that a burst is played away without a jump.
        if (const int extra = surplus(); extra >= kGrain) {
            const int grains = std::clamp(extra / (4 * kGrain), 1, kMostTrimmed);
            plan.trimmed = quietestGrains(frame, grains);
            plan.trimLength = std::popcount(plan.trimmed) * kGrain;
            for (int& q : queuedSeen_) q -= plan.trimLength;
        }
        if (now - steady_ >= kSteady && now - lowered_ >= kLowering && margin_ > kFloor) {
            margin_ -= kGrain;
            lowered_ = now;
        }
    }
    dryAt_ = now + durationOf(queued + plan.silence + int(frame.size()) - plan.trimLength);
    plan.marginChanged = margin_ != before;
    return plan;
}
