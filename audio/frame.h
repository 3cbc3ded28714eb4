// The audio frame every program shares: the sampling rate of the audio device and of the
// recorder's time line, and the length of the frame the tool captures, sends and plays at once.
// The modules keep their own names for them (kAudioRate, kFrameSamples, recording::kRate), all
// defined from these.
#pragma once

namespace media {

// Samples a second, 16-bit mono, at the device, in every codec's frame and on the time line.
constexpr int kRate = 8000;
// One frame: what the tool captures and sends as one datagram, and the grid the recorder's time
// line is written on.
constexpr int kFrameMs = 100;
constexpr int kFrameSamples = kRate * kFrameMs / 1000;  // 800

}  // namespace media
