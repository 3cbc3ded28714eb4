// Adaptive playout on a simulated port that plays 8000 samples a second, and the comparison of
// what a receiver played with a microphone when frames were lost or grains trimmed.
#include "audio/playout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "devtools/audio_quality.h"
#include "tests/signals.h"

namespace {

using Samples = std::vector<int16_t>;
using namespace std::chrono_literals;

Samples loud(int16_t level = 8000) {
    return Samples(media::kFrameSamples, level);
}

// A port that plays in real time on a clock of the test's own.
struct Port {
    Playout playout;
    Playout::Clock::time_point now{};
    long queued = 0;
    long trimmed = 0;

    void pass(std::chrono::milliseconds ms) {
        now += ms;
        queued = std::max(0L, queued - long(ms.count()) * 8);
    }
    Playout::Plan arrive(const Samples& frame = loud()) {
        Playout::Plan plan = playout.arrive(now, int(queued), frame);
        queued += plan.silence + long(frame.size()) - plan.trimLength;
        trimmed += plan.trimLength;
        return plan;
    }
    // Frames every 100 ms for the given time, each arriving after a pass.
    void steady(std::chrono::milliseconds length) {
        for (auto t = 0ms; t < length; t += 100ms) {
            pass(100ms);
            arrive();
        }
    }
};

TEST(Playout, TheFirstFrameWaitsTheStartingMarginAndASteadyStreamNothingMore) {
    Port port;
    Playout::Plan first = port.arrive();
    EXPECT_EQ(first.silence, Playout::kStartMargin);
    EXPECT_EQ(first.trimLength, 0);
    for (int k = 0; k < 30; ++k) {
        port.pass(100ms);
        Playout::Plan plan = port.arrive();
        EXPECT_EQ(plan.silence, 0) << "frame " << k;
        EXPECT_EQ(plan.trimLength, 0) << "frame " << k;
    }
}

// A long steady stretch lowers the margin a grain at a time to the floor, never below, and the
// queue follows it: the grains it no longer needs are trimmed.
TEST(Playout, ASteadyStreamLowersTheMarginToTheFloor) {
    Port port;
    port.arrive();
    port.steady(30s);
    EXPECT_EQ(port.playout.margin(), Playout::kFloor);
    EXPECT_EQ(port.trimmed, Playout::kStartMargin - Playout::kFloor);
    port.pass(100ms);
    EXPECT_GE(port.queued, 0);
    EXPECT_LT(port.queued, Playout::kFloor + Playout::kGrain);
}

// A frame late enough that the port ran dry grows the margin by the lateness (in whole grains)
// and a grain, and waits the new margin; a frame as late again later on does not run the port dry.
// A pause longer than a second is a new talk and changes nothing.
TEST(Playout, ALateFrameGrowsTheMarginByItsLateness) {
    struct Case {
        const char* name;
        std::chrono::milliseconds late;  // beyond the 100 ms of a frame
        int margin;
    };
    constexpr int kStart = Playout::kStartMargin, kGrain = Playout::kGrain;
    const Case cases[] = {
        {"10 ms, within the margin", 10ms, kStart},
        {"30 ms, 10 ms dry", 30ms, kStart + 2 * kGrain},
        {"55 ms, 35 ms dry", 55ms, kStart + 5 * kGrain},
        {"500 ms", 500ms, Playout::kCeiling},
        {"2 s, a new talk", 2000ms, kStart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Port port;
        port.arrive();
        port.steady(1s);
        port.pass(100ms + c.late);
        Playout::Plan plan = port.arrive();
        EXPECT_EQ(port.playout.margin(), c.margin);
        EXPECT_EQ(plan.marginChanged, c.margin != kStart);
        if (c.late > 20ms) {
            EXPECT_EQ(plan.silence, c.margin) << "the frame waits the margin";
        }
        if (c.late > 20ms && c.late < 100ms) {
            port.pass(100ms - c.late);  // the next frame on time again
            port.arrive();
            port.steady(2s);
            port.pass(100ms + c.late);
            EXPECT_EQ(port.arrive().silence, 0);
            EXPECT_EQ(port.playout.margin(), c.margin);
            // Steady from then on, the margin goes back to the floor a grain a second.
            port.steady(std::chrono::duration_cast<std::chrono::milliseconds>(Playout::kSteady) +
                        std::chrono::seconds(c.margin / Playout::kGrain));
            EXPECT_EQ(port.playout.margin(), Playout::kFloor);
        }
    }
}

// Frames that arrive in a bunch leave a backlog that goes a grain per frame, until the frames
// arrive to the margin again; nothing more is trimmed than the backlog.
TEST(Playout, ABurstIsTrimmedBackToTheMargin) {
    Port port;
    port.arrive();
    port.steady(1s);
    for (int k = 0; k < 2; ++k) port.arrive();  // two frames more than the stream keeps
    const long backlog = 2 * long(media::kFrameSamples);
    port.steady(3s);
    // Beside the backlog, what the margin went down by since the start.
    EXPECT_EQ(port.trimmed, backlog + Playout::kStartMargin - port.playout.margin());
    port.pass(100ms);
    EXPECT_EQ(port.queued, port.playout.margin());
}

TEST(Playout, TheQuietestGrainsOfAFrameAreTrimmed) {
    Port port;
    port.arrive();
    for (int k = 0; k < 3; ++k) port.arrive();
    Samples frame = loud();
    std::fill_n(frame.begin() + 560, Playout::kGrain, int16_t(10));
    std::fill_n(frame.begin() + 80, Playout::kGrain, int16_t(20));
    Playout::Plan plan;
    for (int k = 0; k < 5 && !plan.trimLength; ++k) {
        port.pass(100ms);
        plan = port.arrive(frame);
    }
    // The least backlog seen is a frame: a quarter of it, in whole grains, goes first.
    EXPECT_EQ(plan.trimLength, 2 * Playout::kGrain);
    EXPECT_EQ(plan.trimmed, 1u << 7 | 1u << 1);
}

// What a receiver played, made from the microphone's audio: silence before, frames lost, grains
// trimmed at places inside frames, noise added as a lossy codec would.
TEST(AudioQuality, FindsFramesAcrossLossesAndTrims) {
    const Samples mic = speechLike(30 * media::kFrameSamples, 7, 0.15);
    struct Case {
        const char* name;
        std::vector<std::size_t> lost;    // frames of the microphone not played
        std::vector<std::size_t> trimAt;  // microphone samples where a grain was left out
        int noise;                        // amplitude of noise added
        std::size_t skipped, trimmed;
    };
    const Case cases[] = {
        {"all of it", {}, {}, 0, 0, 0},
        {"two frames lost", {5, 12}, {}, 0, 2, 0},
        {"three grains trimmed", {}, {3 * 800 + 480, 7 * 800, 12 * 800 + 720}, 0, 0, 240},
        {"a loss and a trim", {9}, {4 * 800 + 160}, 0, 1, 80},
        {"noisy, trimmed", {}, {6 * 800 + 320, 15 * 800 + 80}, 300, 0, 160},
        {"noisy, trimmed twice within a frame", {}, {6 * 800 + 640, 7 * 800 + 160}, 300, 0, 160},
        {"trimmed twice within a frame", {}, {6 * 800 + 640, 7 * 800 + 160}, 0, 0, 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> noise(-c.noise, c.noise);
        Samples out(320, 0);
        for (std::size_t i = 0; i < mic.size(); ++i) {
            if (std::count(c.lost.begin(), c.lost.end(), i / media::kFrameSamples)) {
                if (i % media::kFrameSamples == 0) out.insert(out.end(), 160, 0);
                continue;
            }
            bool trimmed = false;
            for (std::size_t at : c.trimAt) trimmed = trimmed || (i >= at && i < at + 80);
            if (!trimmed) out.push_back(int16_t(mic[i] + noise(rng)));
        }
        HeardQuality q = compareHeard(mic, out);
        EXPECT_EQ(q.firstOffset, 0);
        EXPECT_EQ(q.skipped, c.skipped);
        EXPECT_EQ(q.trimmed, c.trimmed);
        if (c.noise == 0)
            EXPECT_EQ(q.exactFrames, q.frames);
        else
            EXPECT_GT(q.correlation, 0.95);
    }
}

}  // namespace
