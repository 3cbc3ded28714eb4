// Adaptive playout of one output port.
#include "audio/playout.h"

#include <algorithm>
#include <limits>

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

// Where in the frame the quietest whole grain starts.
int quietestGrain(std::span<const int16_t> frame) {
    int best = 0;
    int64_t least = std::numeric_limits<int64_t>::max();
    for (std::size_t at = 0; at + Playout::kGrain <= frame.size(); at += Playout::kGrain) {
        int64_t energy = 0;
        for (std::size_t i = at; i < at + Playout::kGrain; ++i)
            energy += int64_t(frame[i]) * frame[i];
        if (energy < least) {
            least = energy;
            best = int(at);
        }
    }
    return best;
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
        // A surplus that stayed over the last frames goes a grain at a time, at the frame's
        // quietest place, so that a burst is played away without a jump.
        if (surplus() >= kGrain && int(frame.size()) >= kGrain) {
            plan.trimAt = quietestGrain(frame);
            plan.trimLength = kGrain;
            for (int& q : queuedSeen_) q -= kGrain;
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
