// The audio tool's use of the audio device.
#include "audio/AL_procs.h"

#include <cstdio>
#include <string>

ALport micro = nullptr;
ALconfig mic_conf = nullptr;
std::array<ALport, kOutputSlots> audio_output_ports{};
std::array<ALconfig, kOutputSlots> conf{};
std::chrono::steady_clock::time_point (*portReportClock)() = std::chrono::steady_clock::now;

bool ReportPace::due(Clock::time_point now) {
    if (last_ && now - *last_ < kInterval) return false;
    last_ = now;
    return true;
}

// The microphone is opened and reported on the sending thread, output ports on the main thread:
// a pace each.
ReportPace micReports;
ReportPace speakerReports;

namespace {

constexpr long kDefaultDevice = 1;

void setParams(std::initializer_list<long> pairs) {
    ALsetparams(kDefaultDevice, std::data(pairs), long(pairs.size()));
}

// A mono 16-bit configuration with the tool's queue; each refused step is reported when asked.
ALconfig newConfig(bool report) {
    auto say = [&](const char* text) {
        if (report) std::fputs(text, stderr);
    };
    ALconfig c = ALnewconfig();
    if (!c) say("Config allocation error\n");
    if (ALsetchannels(c, 1) < 0) say("Setting channel error\n");
    if (ALsetqueuesize(c, kQueueSamples) < 0) say("Setting queue size error\n");
    if (ALsetwidth(c, 2) < 0) say("Setting sample width error\n");
    return c;
}

// Opens the microphone port; a failure is said with the back end's reason, at most once a
// minute. The configuration's steps are reported only when asked.
bool openMic(bool reportConfig) {
    SetInRate(kAudioRate);
    if (mic_conf) ALfreeconfig(mic_conf);
    mic_conf = newConfig(reportConfig);
    micro = ALopenport("microphone", "r", mic_conf);
    if (!micro && micReports.due(portReportClock())) {
        const std::string& why = ALopenError();
        std::fprintf(stderr,
                     "Port opening error: microphone%s%s; nothing is sent, tried again every "
                     "second after START\n",
                     why.empty() ? "" : ": ", why.c_str());
    }
    return micro != nullptr;
}

}  // namespace

void InitAudio() {
    SetInRate(kAudioRate);
    SetOutRate(kAudioRate);
}

void SetInRate(int rate) {
    setParams({AL_INPUT_RATE, rate});
}
void SetOutRate(int rate) {
    setParams({AL_OUTPUT_RATE, rate});
}

void SetMicGain(int attenuation) {
    setParams({AL_LEFT_INPUT_ATTEN, attenuation, AL_RIGHT_INPUT_ATTEN, attenuation});
}

int speakerGainFor(int volume) {
    return int(double(float(volume)) * 2.55);
}

int micLevelFor(int position) {
    return int(float(position) * 2.55f);
}

void VolumeChange(int volume) {
    long g = speakerGainFor(volume);
    setParams({AL_LEFT_SPEAKER_GAIN, g, AL_RIGHT_SPEAKER_GAIN, g});
}

void InitMic() {
    openMic(true);
}

bool ReopenMic() {
    return micro || openMic(false);
}

bool GetFrameFromMic(int16_t* buffer, int n) {
    if (!micro) return false;
    if (ALreadsamps(micro, buffer, n) >= 0) return true;
    // The device went away (the sound server ended): the port is closed, so that the sender
    // waits and opens it again instead of failing the same read over and over.
    ALcloseport(micro);
    micro = nullptr;
    return false;
}

void DiscardMicBacklog() {
    if (micro) ALdiscardsamps(micro);
}

ALport OpenOutPort(int i) {
    conf[std::size_t(i)] = newConfig(true);
    std::string name = "speaker" + std::to_string(i);
    audio_output_ports[std::size_t(i)] = ALopenport(name.c_str(), "w", conf[std::size_t(i)]);
    if (!audio_output_ports[std::size_t(i)]) {  // the slot stays empty: nothing to release later
        ALfreeconfig(conf[std::size_t(i)]);
        conf[std::size_t(i)] = nullptr;
        // Every datagram of the sender tries again: the reason is said at most once a minute,
        // for all output ports together. A back end that gives no reason has said it itself.
        const std::string& why = ALopenError();
        if (!why.empty() && speakerReports.due(portReportClock()))
            std::fprintf(stderr,
                         "Port opening error: %s: %s; its sender is not heard, tried again with "
                         "each datagram\n",
                         name.c_str(), why.c_str());
    }
    return audio_output_ports[std::size_t(i)];
}

void CloseOutPort(int i) {
    ALcloseport(audio_output_ports[std::size_t(i)]);
    ALfreeconfig(conf[std::size_t(i)]);
    audio_output_ports[std::size_t(i)] = nullptr;
    conf[std::size_t(i)] = nullptr;
}
