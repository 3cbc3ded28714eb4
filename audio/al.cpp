// The audio library's configurations, ports and device parameters over the chosen back end.
#include "audio/al.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio/playout.h"

struct ALportRecord {
    std::string name;
    std::unique_ptr<AudioBackend::Input> input;
    std::unique_ptr<AudioBackend::Output> output;
    Playout playout;  // of an output port
};

namespace {

std::unique_ptr<AudioBackend>& chosenBackend() {
    static std::unique_ptr<AudioBackend> backend;
    return backend;
}

// Ports open on two threads (the microphone on the sending thread, outputs on the main thread):
// each keeps the reason of its own last failure.
thread_local std::string openError;

}  // namespace

AudioBackend& audioBackend() {
    static std::once_flag made;
    std::call_once(made, [] {
        if (chosenBackend()) return;
        const char* choice = std::getenv("ZEF_AUDIO");
        std::string how = choice ? choice : "pulse";
        if (how.rfind("file:", 0) == 0)
            chosenBackend() = makePacedBackend(how.substr(5));
        else if (how == "null")
            chosenBackend() = makePacedBackend("");
        else
            chosenBackend() = makePulseBackend();
        // A misspelt choice still gets the default device, but the user is told: the sound then
        // goes somewhere other than where it was asked to.
        if (how != "pulse" && how != "null" && how.rfind("file:", 0) != 0)
            std::fprintf(stderr,
                         "Audio: ZEF_AUDIO=%s is not pulse, file:DIR or null; pulse is used\n",
                         how.c_str());
    });
    return *chosenBackend();
}

void useAudioBackend(std::unique_ptr<AudioBackend> backend) {
    chosenBackend() = std::move(backend);
}

ALconfig ALnewconfig() {
    return new (std::nothrow) ALconfigRecord;
}

int ALsetchannels(ALconfig config, long channels) {
    if (!config || channels != 1) return -1;  // every port here is mono
    config->channels = channels;
    return 0;
}

int ALsetqueuesize(ALconfig config, long samples) {
    if (!config || samples <= 0 || samples > 1 << 20) return -1;
    config->queueSize = samples;
    return 0;
}

int ALsetwidth(ALconfig config, long bytes) {
    if (!config || bytes != 2) return -1;  // 16-bit samples only
    config->width = bytes;
    return 0;
}

int ALfreeconfig(ALconfig config) {
    delete config;
    return 0;
}

const std::string& ALopenError() {
    return openError;
}

void ALsetOpenError(std::string why) {
    openError = std::move(why);
}

ALport ALopenport(const char* name, const char* mode, ALconfig config) {
    openError.clear();
    if (!name || !mode) return nullptr;
    int queue = config ? int(config->queueSize) : ALconfigRecord{}.queueSize;
    auto port = std::make_unique<ALportRecord>();
    port->name = name;
    if (std::strcmp(mode, "r") == 0)
        port->input = audioBackend().openInput(name, queue);
    else if (std::strcmp(mode, "w") == 0)
        port->output = audioBackend().openOutput(name, queue);
    if (!port->input && !port->output) return nullptr;
    return port.release();
}

int ALreadsamps(ALport port, int16_t* buffer, long n) {
    if (!port || !port->input || n < 0) return -1;
    return port->input->read(buffer, int(n)) ? 0 : -1;
}

int ALwritesamps(ALport port, const int16_t* buffer, long n) {
    if (!port || !port->output || n < 0 || n > 1 << 20) return -1;
    AudioBackend::Output& out = *port->output;
    const int queued = out.queued();
    const auto plan = port->playout.arrive(Playout::Clock::now(), queued, {buffer, std::size_t(n)});
    const int kept = int(n) - plan.trimLength;
    // The margin's silence never makes a writer wait: it takes only the room the frame leaves.
    const int silence = std::min(plan.silence, std::max(0, out.room() - kept));
    std::vector<int16_t> samples(std::size_t(silence), 0);
    samples.reserve(std::size_t(silence + kept));
    for (long at = 0; at < n; at += Playout::kGrain) {
        const long grain = at / Playout::kGrain;
        if (grain < 32 && plan.trimmed >> grain & 1) continue;
        samples.insert(samples.end(), buffer + at, buffer + std::min(n, at + Playout::kGrain));
    }
    bool written = out.write(samples.data(), int(samples.size()));
    AudioBackend& backend = audioBackend();
    if (plan.marginChanged)
        backend.noteTiming(
            port->name,
            "margin " + std::to_string(port->playout.margin() * 1000 / kAudioRate) + " ms");
    if (plan.trimLength)
        backend.noteTiming(port->name, "trims " + std::to_string(plan.trimLength) + " samples");
    return written ? 0 : -1;
}

int ALgetfillable(ALport port) {
    if (!port || !port->output) return -1;
    return port->output->room();
}

int ALdiscardsamps(ALport port) {
    if (!port || !port->input) return -1;
    port->input->discard();
    return 0;
}

int ALcloseport(ALport port) {
    delete port;
    return 0;
}

int ALsetparams(long, const long* pairs, long length) {
    if (!pairs || length < 0 || length % 2) return -1;
    // Parameter calls may come from two threads; back ends see them one at a time.
    static std::mutex one;
    std::lock_guard lock(one);
    audioBackend().setParams({pairs, std::size_t(length)});
    return 0;
}
