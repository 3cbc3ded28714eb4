// rqreport: what every host of a recorded conference heard from whom. Each host's recording
// directory (the audio tool's file back end) holds what its microphone played (microphone.wav),
// what it played for each sender (speakerN.wav, N the sender's member handle) and the tool's
// reception statistics at its end (statistics.txt).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "devtools/audio_quality.h"

namespace {

// Each argument splits at its first three colons, so NAME, HANDLE and CODEC hold none, and DIR
// keeps any further colons. For example, "ann:3:PCM:/tmp/a:b" gives the name ann, handle 3, codec
// PCM and directory /tmp/a:b.
const char* kUsage =
    "usage: rqreport NAME:HANDLE:CODEC:DIR ...\n"
    "\n"
    "One argument per host of the conference: a name for it, its member handle, the codec it\n"
    "sent with, and its recording directory. For every host, prints what it heard from each of\n"
    "the others: samples played, the datagrams received, lost and late as the tool's statistics\n"
    "counted them, and how close the sound is to what that sender's microphone played.\n";

// The handle stays -1 until parseHost reads it, and parseHost refuses a negative one.
struct Host {
    std::string name, codec, dir;
    int handle = -1;
};

// These are the five numbers that follow the sender handle on a statistics row, in the same order.
struct Counts {
    long received = 0, lost = 0, lostPercent = 0, late = 0, latePercent = 0;
};

// The rows of a statistics text, by sender handle.
std::map<int, Counts> readStatistics(const std::string& path) {
    std::map<int, Counts> rows;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        int handle = 0;
        Counts c;
        // A line that does not start with six integers, such as a heading, is skipped. A later row
        // for the same handle replaces an earlier one.
        if (fields >> handle >> c.received >> c.lost >> c.lostPercent >> c.late >> c.latePercent)
            rows[handle] = c;
    }
    return rows;
}

bool parseHost(const std::string& arg, Host& h) {
    auto a = arg.find(':');
    // An npos from a missing colon is carried on to c, so a single test on c catches a first,
    // second or third colon that is absent.
    auto b = a == std::string::npos ? a : arg.find(':', a + 1);
    auto c = b == std::string::npos ? b : arg.find(':', b + 1);
    if (c == std::string::npos) return false;
    h.name = arg.substr(0, a);
    h.codec = arg.substr(b + 1, c - b - 1);
    h.dir = arg.substr(c + 1);
    try {
        // stoi throws on text with no leading number, which counts as a bad argument. It stops at
        // the first non-digit, so "3x" reads as 3.
        h.handle = std::stoi(arg.substr(a + 1, b - a - 1));
    } catch (...) {
        return false;
    }
    // An empty codec is accepted.
    return !h.name.empty() && !h.dir.empty() && h.handle >= 0;
}

// Each snprintf returns the characters it wrote, and n moves the next one past them.
std::string quality(const std::string& codec, const HeardQuality& q) {
    char text[160];
    if (q.frames == 0) return "nothing to compare";
    int n = std::snprintf(text, sizeof text, "%zu frames compared", q.frames);
    if (q.skipped) n += std::snprintf(text + n, sizeof text - n, " (%zu missing)", q.skipped);
    // For PCM the count of sample-exact frames is shown. For other codecs an infinite SNR is shown
    // as "identical" rather than as a number.
    if (codec == "PCM")
        std::snprintf(text + n, sizeof text - n, ", %zu of them sample-exact", q.exactFrames);
    else if (std::isinf(q.snrDb))
        std::snprintf(text + n, sizeof text - n, ", identical");
    else
        std::snprintf(text + n, sizeof text - n, ", SNR %.1f dB, correlation %.3f", q.snrDb,
                      q.correlation);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Host> hosts;
    for (int i = 1; i < argc; ++i) {
        Host h;
        if (!parseHost(argv[i], h)) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        hosts.push_back(h);
    }
    if (hosts.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Microphones are keyed by host name, so two hosts with the same name share the later one. A
    // microphone that cannot be read is reported and stored empty, which leaves nothing to
    // compare.
    std::map<std::string, std::vector<int16_t>> microphones;
    for (const Host& h : hosts) {
        WavData mic = readWav(h.dir + "/microphone.wav");
        if (!mic.error.empty()) std::fprintf(stderr, "rqreport: %s\n", mic.error.c_str());
        microphones[h.name] = std::move(mic.samples);
    }
    for (const Host& h : hosts) {
        std::printf("%s (member %d, sending %s) heard, in %s:\n", h.name.c_str(), h.handle,
                    h.codec.c_str(), h.dir.c_str());
        // The statistics belong to the listening host. Their rows are looked up by each sender's
        // handle.
        auto stats = readStatistics(h.dir + "/statistics.txt");
        for (const Host& s : hosts) {
            // The test is on identity, not name, so only the host itself is skipped.
            if (&s == &h) continue;
            std::string speaker = h.dir + "/speaker" + std::to_string(s.handle) + ".wav";
            WavData out = readWav(speaker);
            if (!out.error.empty()) {
                std::printf("  from %s (member %d): nothing (%s)\n", s.name.c_str(), s.handle,
                            out.error.c_str());
                continue;
            }
            HeardQuality q = compareHeard(microphones[s.name], out.samples);
            std::printf(
                "  from %s (member %d, %s): played %zu samples (%.1f s), %zu frames of "
                "sound\n",
                s.name.c_str(), s.handle, s.codec.c_str(), out.samples.size(),
                double(out.samples.size()) / 8000, q.soundFrames);
            auto row = stats.find(s.handle);
            if (row == stats.end())
                std::printf("    statistics: no row for member %d\n", s.handle);
            else
                std::printf(
                    "    statistics: %ld datagrams received, %ld lost (%ld%%), %ld late "
                    "(%ld%%)\n",
                    row->second.received, row->second.lost, row->second.lostPercent,
                    row->second.late, row->second.latePercent);
            std::printf("    against %s's microphone: %s\n", s.name.c_str(),
                        quality(s.codec, q).c_str());
        }
    }
    return 0;
}
