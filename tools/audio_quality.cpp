// Finding a receiver's frames in the sender's microphone audio and measuring how close they are.
#include "tools/audio_quality.h"

#include <cmath>
#include <limits>

namespace {

// Silence the output inserts is a whole number of 20 ms ticks.
constexpr std::size_t kInsertedSilence = 160;
// Frames lost in a row that the search still bridges.
constexpr std::size_t kMaxGap = 12;
// How well (in normalised cross-correlation) a later place must fit, and how much better than
// the next one, for the frames between to count as lost. A frame of speech found after a loss
// fits at 0.9 or more where the next place, other speech, fits near 0; a lossy codec's frame of
// mere hiss fits nowhere well, and chance places may beat the right one.
constexpr double kFits = 0.7;
constexpr double kClearlyBetter = 0.3;

double similarity(std::span<const int16_t> a, std::span<const int16_t> b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    if (aa == 0 || bb == 0) return aa == bb ? 1 : 0;
    return ab / std::sqrt(aa * bb);
}

}  // namespace

std::vector<int16_t> withoutSilence(std::span<const int16_t> output, std::size_t minRun) {
    std::vector<int16_t> kept;
    kept.reserve(output.size());
    std::size_t i = 0;
    while (i < output.size()) {
        std::size_t run = 0;
        while (i + run < output.size() && output[i + run] == 0) ++run;
        if (run >= minRun) {
            i += run;
            continue;
        }
        for (std::size_t end = i + std::max<std::size_t>(run, 1); i < end; ++i)
            kept.push_back(output[i]);
    }
    return kept;
}

HeardQuality compareHeard(std::span<const int16_t> microphone, std::span<const int16_t> output) {
    HeardQuality q;
    std::vector<int16_t> heard = withoutSilence(output, kInsertedSilence);
    q.soundFrames = q.frames = heard.size() / kFrameSamples;
    if (q.frames == 0 || microphone.size() < kFrameSamples) return q;
    const std::size_t lastStart = microphone.size() - kFrameSamples;
    double signal = 0, error = 0, xy = 0, xx = 0, yy = 0;
    long expected = -1;
    std::size_t compared = 0;
    for (std::size_t f = 0; f < q.frames; ++f) {
        // Frames after the end of the microphone's audio carry its silence: nothing to compare.
        if (expected >= 0 && std::size_t(expected) > lastStart) break;
        ++compared;
        std::span<const int16_t> frame(heard.data() + f * kFrameSamples, kFrameSamples);
        // The first frame may come from anywhere; later ones follow the previous frame, or a few
        // frames further on when frames were lost.
        std::size_t best = 0;
        double bestScore = -std::numeric_limits<double>::infinity();
        auto consider = [&](std::size_t start) {
            double s = similarity(frame, microphone.subspan(start, kFrameSamples));
            if (s > bestScore) {
                bestScore = s;
                best = start;
            }
        };
        if (expected < 0) {
            for (std::size_t start = 0; start <= lastStart; ++start) consider(start);
            q.firstOffset = long(best);
        } else {
            // Frames are taken as lost only when a later place fits well, and clearly better
            // than the next one.
            consider(std::size_t(expected));
            const double next = bestScore;
            for (std::size_t gap = 1; gap <= kMaxGap; ++gap) {
                std::size_t start = std::size_t(expected) + gap * kFrameSamples;
                if (start <= lastStart) consider(start);
            }
            if (bestScore < kFits || bestScore < next + kClearlyBetter)
                best = std::size_t(expected);
            q.skipped += (best - std::size_t(expected)) / kFrameSamples;
        }
        std::span<const int16_t> said = microphone.subspan(best, kFrameSamples);
        bool exact = true;
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            double x = said[i], y = frame[i];
            signal += x * x;
            error += (x - y) * (x - y);
            xy += x * y;
            xx += x * x;
            yy += y * y;
            exact = exact && said[i] == frame[i];
        }
        q.exactFrames += exact;
        expected = long(best + kFrameSamples);
    }
    q.frames = compared;
    q.snrDb = error == 0 ? std::numeric_limits<double>::infinity()
                         : 10 * std::log10(std::max(signal, 1.0) / error);
    q.correlation = xx == 0 || yy == 0 ? 0 : xy / std::sqrt(xx * yy);
    return q;
}
