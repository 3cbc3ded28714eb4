// rqlatency: mouth-to-ear delay between two hosts of a recorded conference. The sender's
// microphone plays clicks; each click's moment is found in the sender's microphone.wav and in the
// receiver's speakerN.wav, and both are put on the wall clock through the recordings'
// timeline.log (when each port started to run). Also makes such a microphone file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

const char* kUsage =
    "usage: rqlatency make FILE SECONDS\n"
    "           writes an 8000 Hz microphone file: a faint noise floor with a click every\n"
    "           second from the second second on\n"
    "       rqlatency measure SENDER_DIR RECEIVER_DIR HANDLE\n"
    "           prints the delay of each click from the sender's microphone to the receiver's\n"
    "           speakerHANDLE.wav, and their median\n";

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
        if (words >> o.at >> name >> opens >> at >> sample >> o.sample && name == port)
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

std::vector<long> clicks(const std::vector<int16_t>& samples) {
    std::vector<long> found;
    for (long i = 0; i < long(samples.size()); ++i)
        if (std::abs(int(samples[std::size_t(i)])) >= kThreshold &&
            (found.empty() || i - found.back() >= kSeparation))
            found.push_back(i);
    return found;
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
    std::vector<double> heardAt;
    for (long j : clicks(heard.samples)) heardAt.push_back(timeOf(speakerOpened, j));
    std::vector<double> delays;
    for (long i : clicks(mic.samples)) {
        double said = timeOf(micRun, i);
        for (double h : heardAt)
            if (h >= said && h < said + 2) {
                delays.push_back(h - said);
                break;
            }
    }
    if (delays.empty()) {
        std::printf("no click of the microphone reached speaker%s\n", handle.c_str());
        return 1;
    }
    for (double d : delays) std::printf("%.0f ", d * 1000);
    std::sort(delays.begin(), delays.end());
    std::printf("\nclicks %zu, delay ms: min %.0f, median %.0f, max %.0f\n", delays.size(),
                delays.front() * 1000, delays[delays.size() / 2] * 1000, delays.back() * 1000);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "make") return make(a[1], std::atoi(a[2].c_str()));
    if (a.size() == 4 && a[0] == "measure") return measure(a[1], a[2], a[3]);
    std::fputs(kUsage, stderr);
    return 2;
}
