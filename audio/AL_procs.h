// The audio tool's use of the audio device: rates and levels, the microphone port of the sending
// thread, and one output port per sender.
#pragma once

#include <array>
#include <cstdint>

#include "audio/al.h"

constexpr int kFrameSamples = 800;   // 100 ms
constexpr int kQueueSamples = 1600;  // 200 ms per port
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

// Sets the input rate and opens the microphone port, reporting each step that fails.
void InitMic();
// Tries again to open the microphone port, quietly; true when it is open.
bool ReopenMic();
// Blocks until n samples have been captured; false when there is no microphone port.
bool GetFrameFromMic(int16_t* buffer, int n);
// Drops what the microphone captured before now: the next GetFrameFromMic returns only samples
// captured after this call, and so waits for all of them.
void DiscardMicBacklog();

// Opens the output port of sender i ("speaker<i>") into slot i; null when it cannot be opened.
ALport OpenOutPort(int i);
// Closes the port of slot i, dropping what it still holds queued, and releases its configuration.
void CloseOutPort(int i);
