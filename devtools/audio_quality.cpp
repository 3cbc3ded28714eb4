// Finding a receiver's frames in the sender's microphone audio and measuring how close they are.
#include "devtools/audio_quality.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The frame every program shares, in the size type the comparison counts in.
constexpr auto kFrameSamples = std::size_t(media::kFrameSamples);
// Silence the output inserts, and what its playout trims, are whole grains of 10 ms.
constexpr std::size_t kGrain = 80;
constexpr std::size_t kGrainsPerFrame = kFrameSamples / kGrain;
constexpr std::size_t kInsertedSilence = kGrain;
// Grains a playout trims from one frame at most, and how well a place a trim away must fit.
constexpr std::size_t kMostTrimmed = 4;
constexpr double kTrimFits = 0.5;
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
    heard.resize(q.frames * kFrameSamples);  // whole frames only
    const std::size_t lastStart = microphone.size() - kFrameSamples;
    auto window = [](std::span<const int16_t> s, std::size_t at) {
        return s.subspan(at, std::min(kFrameSamples, s.size() - at));
    };
    // How well the heard audio from h on fits the microphone's from m on, over a frame's length.
    auto fit = [&](std::size_t h, std::size_t m) {
        auto a = window(heard, h);
        auto b = window(microphone, m);
        std::size_t n = std::min(a.size(), b.size());
        return similarity(a.first(n), b.first(n));
    };
    auto equalAt = [&](std::size_t h, std::size_t m) {
        return m + kGrain <= microphone.size() &&
               std::equal(heard.begin() + long(h), heard.begin() + long(h + kGrain),
                          microphone.begin() + long(m));
    };
    auto error = [&](std::size_t h, std::size_t m) {
        double e = 0;
        for (std::size_t i = 0; i < kGrain; ++i) {
            double d = double(heard[h + i]) - microphone[m + i];
            e += d * d;
        }
        return e;
    };

    // The first frame may come from anywhere.
    double firstScore = -std::numeric_limits<double>::infinity();
    for (std::size_t start = 0; start <= lastStart; ++start) {
        double s = similarity(window(heard, 0), microphone.subspan(start, kFrameSamples));
        if (s > firstScore) {
            firstScore = s;
            q.firstOffset = long(start);
        }
    }

    // Then grain by grain: each follows the previous one, or comes later in the microphone's
    // audio when frames were lost or grains trimmed, but only where a later place fits well
    // and clearly better than the next one.
    double signal = 0, noise = 0, xy = 0, xx = 0, yy = 0;
    std::size_t m = std::size_t(q.firstOffset);
    std::size_t compared = 0;
    std::vector<bool> inexact(q.frames, false);
    std::size_t skipAt = 0, skipBy = 0;  // grains left out before heard sample skipAt
    for (std::size_t h = 0; h < heard.size() && m + kGrain <= microphone.size(); h += kGrain) {
        // A grain equal to the microphone's audio is where it is, at once: a sample-exact
        // codec's grains are found after any loss or trim without guessing.
        const bool exactHere = equalAt(h, m);
        if (h > 0 && !skipBy && !exactHere) {
            for (std::size_t skip = 1; skip <= kMaxGap * kGrainsPerFrame; ++skip) {
                if (m + (skip + 1) * kGrain > microphone.size()) break;
                if (equalAt(h, m + skip * kGrain)) {
                    skipAt = h;
                    skipBy = skip;
                    break;
                }
            }
        }
        const double next = exactHere || skipBy ? 1 : fit(h, m);
        if (h > 0 && !skipBy && next < kFits) {
            std::size_t bestSkip = 0;
            double best = next;
            for (std::size_t skip = 1; skip <= kMaxGap * kGrainsPerFrame; ++skip) {
                std::size_t at = m + skip * kGrain;
                if (at + kGrain > microphone.size()) break;
                double s = fit(h, at);
                if (s > best) {
                    best = s;
                    bestSkip = skip;
                }
            }
            // A few grains back, where a trim was taken for one that was not there.
            std::size_t bestBack = 0;
            for (std::size_t back = 1;
                 back <= kMostTrimmed && back * kGrain <= m && back * kGrain <= q.trimmed; ++back) {
                double s = fit(h, m - back * kGrain);
                if (s > best) {
                    best = s;
                    bestBack = back;
                    bestSkip = 0;
                }
            }
            // A trim (a few grains) needs only to fit clearly better; a loss must also fit well.
            const double needed =
                bestBack || (bestSkip && bestSkip <= kMostTrimmed) ? kTrimFits : kFits;
            if (bestBack && best >= needed && best >= next + kClearlyBetter) {
                m -= bestBack * kGrain;
                q.trimmed -= bestBack * kGrain;
            } else if (bestSkip && best >= needed && best >= next + kClearlyBetter) {
                // The window that fits later may begin a little before the grains that were
                // left out: the cut goes where the error of the grains around it is least.
                const std::size_t later = m + bestSkip * kGrain;
                std::size_t cut = 0;
                double least = std::numeric_limits<double>::infinity();
                const std::size_t grains =
                    std::min<std::size_t>(kGrainsPerFrame, (heard.size() - h) / kGrain);
                for (std::size_t c = 0; c < grains; ++c) {
                    if (later + (grains - 1) * kGrain + kGrain > microphone.size()) break;
                    double e = 0;
                    for (std::size_t g = 0; g < grains; ++g)
                        e += g < c ? error(h + g * kGrain, m + g * kGrain)
                                   : error(h + g * kGrain, later + g * kGrain);
                    if (e < least) {
                        least = e;
                        cut = c;
                    }
                }
                // Grains before the cut follow on; the skip is counted when the cut is reached.
                skipAt = h + cut * kGrain;
                skipBy = bestSkip;
            }
        }
        if (skipBy && h == skipAt) {
            m += skipBy * kGrain;
            q.skipped += skipBy / kGrainsPerFrame;
            q.trimmed += skipBy % kGrainsPerFrame * kGrain;
            skipBy = 0;
            if (m + kGrain > microphone.size()) break;
        }
        ++compared;
        bool exact = true;
        for (std::size_t i = 0; i < kGrain; ++i) {
            double x = microphone[m + i], y = heard[h + i];
            signal += x * x;
            noise += (x - y) * (x - y);
            xy += x * y;
            xx += x * x;
            yy += y * y;
            exact = exact && microphone[m + i] == heard[h + i];
        }
        if (!exact) inexact[h / kFrameSamples] = true;
        m += kGrain;
    }
    q.frames = (compared + kGrainsPerFrame - 1) / kGrainsPerFrame;
    for (std::size_t f = 0; f < q.frames; ++f) q.exactFrames += !inexact[f];
    q.snrDb = noise == 0 ? std::numeric_limits<double>::infinity()
                         : 10 * std::log10(std::max(signal, 1.0) / noise);
    q.correlation = xx == 0 || yy == 0 ? 0 : xy / std::sqrt(xx * yy);
    return q;
}
