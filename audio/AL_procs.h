// The audio tool's use of the audio device: rates and levels, the microphone port of the sending
// thread, and one output port per sender.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "audio/al.h"
#include "audio/frame.h"

constexpr int kFrameSamples = media::kFrameSamples;  // 100 ms
constexpr int kQueueSamples = 1600;                  // 200 ms per port
constexpr int kOutputSlots = 100;

// Sending thread only.
extern ALport micro;
extern ALconfig mic_conf;
// Main thread only. A slot's port and configuration belong together.
extern std::array<ALport, kOutputSlots> audio_output_ports;
extern std::array<ALconfig, kOutputSlots> conf;

void InitAudio();
void SetInRate(int rate);
void SetOutRate(int rate);
// Input attenuation 0..255 (0 loudest) on both sides.
void SetMicGain(int attenuation);
// Volume 0..100 as speaker gain 0..254 on both sides.
void VolumeChange(int volume);
// The speaker gain for a volume: the volume through single and double precision times 2.55.
int speakerGainFor(int volume);
// The input level for a microphone slider position: the position times 2.55 in single
// precision, truncated (0..255; the attenuation set is 255 minus it).
int micLevelFor(int position);

// A port that cannot be opened is said on standard error with the back end's reason
// ("Port opening error: microphone: ...", "Port opening error: speaker3: ..."), and as the
// tool keeps trying, said again at most once a minute: the microphone and the output ports each
// keep a pace of their own.
class ReportPace {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::minutes(1);
    // True when a failure at now is to be said: the first one, then one a minute after the last
    // one said.
    bool due(Clock::time_point now);

  private:
    std::optional<Clock::time_point> last_;
};
// The clock that paces those reports (tests put a clock of their own in its place), and the
// paces of the microphone (sending thread) and of the output ports (main thread).
extern std::chrono::steady_clock::time_point (*portReportClock)();
extern ReportPace micReports;
extern ReportPace speakerReports;

// Sets the input rate and opens the microphone port, reporting each step that fails.
void InitMic();
// Tries again to open the microphone port; true when it is open. A failure is said as InitMic
// says it, paced.
bool ReopenMic();
// Blocks until n samples have been captured; false when there is no microphone port. A port
// whose read fails (its device went away) is closed: ReopenMic opens it again.
bool GetFrameFromMic(int16_t* buffer, int n);
// Drops what the microphone captured before now: the next GetFrameFromMic returns only samples
// captured after this call, and so waits for all of them.
void DiscardMicBacklog();

// Opens the output port of sender i ("speaker<i>") into slot i; null when it cannot be opened,
// said (paced) when the back end gives a reason.
ALport OpenOutPort(int i);
// Closes the port of slot i, dropping what it still holds queued, and releases its configuration.
void CloseOutPort(int i);
