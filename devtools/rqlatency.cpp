// rqlatency: mouth-to-ear delay between two hosts of a recorded conference. The sender's
// microphone plays clicks; each click's moment is found in what the sender's microphone heard
// and in what the receiver's speaker played, either in the file back end's recordings (the
// sender's microphone.wav and the receiver's speakerN.wav, put on the wall clock through their
// timeline.log) or in one stereo recording of both on a sound server's clock. Also counts the
// underruns of the receiver's speaker (stretches of silence while the sender talks) and makes
// such a microphone file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/wav.h"

namespace {

constexpr int kRate = 8000;
constexpr int kThreshold = 8000;        // a click's peaks; the noise floor stays far below
constexpr int kClickSamples = 80;       // 10 ms of a 1 kHz tone at full scale
constexpr int kSeparation = kRate / 2;  // clicks are at least this far apart
// A click heard later than this after it was said counts as lost: clicks come once a second, so
// a later one is the next click's (and one said before the sender pressed START is never heard).
constexpr double kLongestDelay = 0.9;
// An underrun: at least this much digital silence in the speaker between two heard clicks; the
// noise floor under the clicks never gives such a stretch.
constexpr long kGapSamples = kRate / 100;

const char* kUsage =
    "usage: rqlatency make FILE SECONDS\n"
    "           writes an 8000 Hz microphone file: a faint noise floor with a click every\n"
    "           second from the second second on\n"
    "       rqlatency measure SENDER_DIR RECEIVER_DIR HANDLE\n"
    "           prints the delay of each click from the sender's microphone to the receiver's\n"
    "           speakerHANDLE.wav, their median and the speaker's underruns\n"
    "       rqlatency room RAW\n"
    "           the same from one recording of raw 16-bit stereo at 8000 Hz: the microphone\n"
    "           the sender heard on the left, the receiver's speaker on the right\n";

// Where a port's file starts to run: from sample `sample` on, at wall-clock time `at`.
struct Opening {
    double at = 0;
    long sample = 0;
};

std::vector<Opening> openings(const std::string& dir, const std::string& port) {
    std::vector<Opening> found;
    std::ifstream log(dir + "/timeline.log");
    for (std::string line; std::getline(log, line);) {
        std::istringstream words(line);
        Opening o;
        std::string name, opens, at, sample;
        if (words >> o.at >> name >> opens >> at >> sample >> o.sample && name == port &&
            opens == "opens")
            found.push_back(o);
    }
    return found;
}

// Wall-clock time of a sample of a port's file.
double timeOf(const std::vector<Opening>& opened, long sample) {
    const Opening* last = nullptr;
    for (const Opening& o : opened)
        if (o.sample <= sample) last = &o;
    if (!last) return NAN;
    return last->at + double(sample - last->sample) / kRate;
}

std::vector<long> clicks(const std::vector<int16_t>& samples, int threshold = kThreshold) {
    std::vector<long> found;
    for (long i = 0; i < long(samples.size()); ++i)
        if (std::abs(int(samples[std::size_t(i)])) >= threshold &&
            (found.empty() || i - found.back() >= kSeparation))
            found.push_back(i);
    return found;
}

// Clicks of a recording whose level the sound server's gains changed: a third of its loudest
// sample, but never as low as a noise floor could reach.
std::vector<long> scaledClicks(const std::vector<int16_t>& samples) {
    int peak = 0;
    for (int16_t v : samples) peak = std::max(peak, std::abs(int(v)));
    return peak < 1000 ? std::vector<long>{} : clicks(samples, peak / 3);
}

// Stretches of at least kGapSamples zeros in samples[from, to).
long underruns(const std::vector<int16_t>& samples, long from, long to) {
    long found = 0, zeros = 0;
    for (long i = std::max(from, 0L); i < std::min(to, long(samples.size())); ++i) {
        zeros = samples[std::size_t(i)] == 0 ? zeros + 1 : 0;
        if (zeros == kGapSamples) ++found;
    }
    return found;
}

// Prints the delays (seconds), their spread and the underruns heard between the first and the
// last click that arrived (samples of the speaker's recording).
int report(std::vector<double> delays, const std::vector<int16_t>& heard, long firstHeard,
           long lastHeard) {
    if (delays.empty()) {
        std::printf("no click of the microphone reached the speaker\n");
        return 1;
    }
    for (double d : delays) std::printf("%.0f ", d * 1000);
    std::sort(delays.begin(), delays.end());
    std::printf("\nclicks %zu, delay ms: min %.0f, median %.0f, max %.0f\n", delays.size(),
                delays.front() * 1000, delays[delays.size() / 2] * 1000, delays.back() * 1000);
    const double seconds = double(lastHeard - firstHeard) / kRate;
    const long gaps = underruns(heard, firstHeard, lastHeard);
    std::printf("underruns %ld in %.0f s of talk: %.1f per minute\n", gaps, seconds,
                seconds > 0 ? gaps * 60 / seconds : 0.0);
    return 0;
}

int make(const std::string& path, int seconds) {
    std::mt19937 rng(7);
    std::normal_distribution<double> floor(0, 60);
    std::vector<int16_t> s(std::size_t(seconds) * kRate);
    for (std::size_t i = 0; i < s.size(); ++i) {
        double v = floor(rng);
        std::size_t inSecond = i % kRate;
        if (i >= std::size_t(kRate) && inSecond < std::size_t(kClickSamples))
            v += 20000 * std::sin(2 * M_PI * 1000 * double(inSecond) / kRate + 0.5);
        s[i] = int16_t(std::lround(v == 0 ? 1 : v));
    }
    if (!writeWav(path, kRate, 1, s)) {
        std::fprintf(stderr, "rqlatency: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

int measure(const std::string& senderDir, const std::string& receiverDir,
            const std::string& handle) {
    WavData mic = readWav(senderDir + "/microphone.wav");
    WavData heard = readWav(receiverDir + "/speaker" + handle + ".wav");
    auto micOpened = openings(senderDir, "microphone");
    auto speakerOpened = openings(receiverDir, "speaker" + handle);
    if (!mic.error.empty() || !heard.error.empty() || micOpened.empty() || speakerOpened.empty()) {
        std::fprintf(stderr, "rqlatency: recordings or their timelines are missing\n");
        return 1;
    }
    // The microphone restarts from its beginning whenever it opens: its last opening counts.
    std::vector<Opening> micRun{micOpened.back()};
    const std::vector<long> heardClicks = clicks(heard.samples);
    std::vector<double> delays;
    long firstHeard = -1, lastHeard = -1;
    for (long i : clicks(mic.samples)) {
        double said = timeOf(micRun, i);
        for (long j : heardClicks) {
            double h = timeOf(speakerOpened, j);
            if (h >= said && h < said + kLongestDelay) {
                delays.push_back(h - said);
                if (firstHeard < 0) firstHeard = j;
                lastHeard = j;
                break;
            }
        }
    }
    return report(delays, heard.samples, firstHeard, lastHeard);
}

int room(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "rqlatency: cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> mouth, ear;
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        auto sample = [&](std::size_t k) {
            return int16_t(uint16_t(uint8_t(bytes[k])) | uint16_t(uint8_t(bytes[k + 1])) << 8);
        };
        mouth.push_back(sample(at));
        ear.push_back(sample(at + 2));
    }
    const std::vector<long> heardClicks = scaledClicks(ear);
    std::vector<double> delays;
    long firstHeard = -1, lastHeard = -1;
    for (long i : scaledClicks(mouth))
        for (long j : heardClicks)
            if (j >= i && double(j - i) / kRate < kLongestDelay) {
                delays.push_back(double(j - i) / kRate);
                if (firstHeard < 0) firstHeard = j;
                lastHeard = j;
                break;
            }
    return report(delays, ear, firstHeard, lastHeard);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "make") return make(a[1], std::atoi(a[2].c_str()));
    if (a.size() == 4 && a[0] == "measure") return measure(a[1], a[2], a[3]);
    if (a.size() == 2 && a[0] == "room") return room(a[1]);
    std::fputs(kUsage, stderr);
    return 2;
}
