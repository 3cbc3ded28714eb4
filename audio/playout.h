// Adaptive playout of one output port: how long a frame waits before it plays, and trimming what
// queued up beyond that wait, so that neither network jitter nor a burst after a stall leaves a
// lasting delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

class Playout {
  public:
    using Clock = std::chrono::steady_clock;

    // Margins and trims are whole grains of 10 ms.
    static constexpr int kGrain = 80;
    static constexpr int kStartMargin = 2 * kGrain;  // 20 ms
    static constexpr int kFloor = kGrain;            // 10 ms
    static constexpr int kCeiling = 10 * kGrain;     // 100 ms: with a frame, a port's whole queue
    // A port played this long without running dry lowers its margin by a grain, and then by a
    // grain every kLowering while it stays steady, down to the floor.
    static constexpr Clock::duration kSteady = std::chrono::seconds(3);
    static constexpr Clock::duration kLowering = std::chrono::milliseconds(500);
    // Grains trimmed from one frame at most: a quarter of the surplus goes with each frame.
    static constexpr int kMostTrimmed = 4;
    // A port dry for longer than this starts afresh (a new talk) instead of counting as late.
    static constexpr Clock::duration kPause = std::chrono::seconds(1);

    // How to queue one arriving frame: first silence samples of silence, then the frame without
    // the grains whose bits are set in trimmed (bit k: samples k * kGrain on), trimLength samples
    // in all.
    struct Plan {
        int silence = 0;
        uint32_t trimmed = 0;
        int trimLength = 0;
        bool marginChanged = false;  // margin() differs from what it was before this frame
    };

    // A frame of samples arrives at now, while queued samples still wait to be played at the
    // port (negative when the port cannot tell: the time since earlier frames then counts).
    Plan arrive(Clock::time_point now, int queued, std::span<const int16_t> frame);

    // Samples queued ahead of each arriving frame that the port aims at.
    int margin() const { return margin_; }

  private:
    // Samples of the surplus seen over the last few frames: the least queued beyond the margin.
    int surplus() const;

    int margin_ = kStartMargin;
    bool started_ = false;
    Clock::time_point dryAt_{};    // when the port runs dry if nothing more comes
    Clock::time_point steady_{};   // since when the port has not run dry
    Clock::time_point lowered_{};  // when the margin was last lowered
    static constexpr int kWindow = 5;
    int queuedSeen_[kWindow] = {};  // samples queued at the last arrivals, beyond any trim since
    int seen_ = 0;                  // arrivals recorded in queuedSeen_ (at most kWindow count)
    int next_ = 0;                  // where the next arrival is recorded
};
