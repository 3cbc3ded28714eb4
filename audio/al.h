// A small audio library in the workstation audio system's place: port configurations, blocking
// ports for reading and writing 16-bit mono samples at 8000 Hz, device parameters. The back end
// is chosen once per process by the environment variable ZEF_AUDIO:
//   pulse      (default) a PulseAudio or PipeWire server
//   file:DIR   microphone from DIR/microphone.wav, each output port into DIR/<port>.wav, device
//              parameters logged to DIR/device.log, the moments ports start in
//              DIR/timeline.log, all paced in real time; the audio
//              tool leaves its reception statistics in DIR/statistics.txt when it quits, and
//              what its receive path dropped per sender in DIR/dropped.txt
//   null       silence in, output discarded, paced in real time
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "audio/frame.h"

constexpr int kAudioRate = media::kRate;

// Device parameters, set in (parameter, value) pairs.
enum : long {
    AL_LEFT_INPUT_ATTEN = 1,
    AL_RIGHT_INPUT_ATTEN = 2,
    AL_INPUT_RATE = 3,
    AL_OUTPUT_RATE = 4,
    AL_LEFT_SPEAKER_GAIN = 5,
    AL_RIGHT_SPEAKER_GAIN = 6,
};

struct ALconfigRecord {
    long channels = 2;
    long queueSize = 4000;
    long width = 2;
};
using ALconfig = ALconfigRecord*;

struct ALportRecord;
using ALport = ALportRecord*;

// Configurations: a new one with defaults, or null when none can be made; setters return a
// negative value when the value is refused.
ALconfig ALnewconfig();
int ALsetchannels(ALconfig config, long channels);
int ALsetqueuesize(ALconfig config, long samples);
int ALsetwidth(ALconfig config, long bytes);
int ALfreeconfig(ALconfig config);

// Opens the port called name for reading ("r") or writing ("w"); null when it cannot be opened.
ALport ALopenport(const char* name, const char* mode, ALconfig config);
// Why the calling thread's last ALopenport failed, in words for the user (which server, source or
// sink, and the sound system's own reason); "" when it opened or the back end gave no reason
// (one that says its failures itself).
const std::string& ALopenError();
// For back ends: records why the port being opened on the calling thread cannot be opened.
void ALsetOpenError(std::string why);
// Blocks until n samples have been captured into buffer. Negative on failure.
int ALreadsamps(ALport port, int16_t* buffer, long n);
// Blocks until all n samples are queued for playing. Negative on failure. An output port plays a
// frame after a small margin of silence when it starts or ran dry, and trims what queued up
// beyond that margin a little at a time (see audio/playout.h), so samples may be left out.
int ALwritesamps(ALport port, const int16_t* buffer, long n);
// Samples an output port can queue at once, without waiting; negative when it is no output.
int ALgetfillable(ALport port);
// Drops the samples an input port has captured and nobody has read yet. Negative on failure.
int ALdiscardsamps(ALport port);
// Closes the port at once; samples still queued are discarded.
int ALcloseport(ALport port);

// Sets device parameters from (parameter, value) pairs; length counts the longs.
int ALsetparams(long device, const long* pairs, long length);

// A back end: where ports read and write and where device parameters go.
class AudioBackend {
  public:
    class Input {
      public:
        virtual ~Input() = default;
        virtual bool read(int16_t* samples, int n) = 0;
        // Drops what has been captured and not read yet: the next read returns only audio
        // captured after this call.
        virtual void discard() {}
    };
    class Output {
      public:
        virtual ~Output() = default;  // discards what is still queued
        // Waits until the queue has room for all n samples (or is empty), then queues them.
        virtual bool write(const int16_t* samples, int n) = 0;
        // Samples that can be queued now without waiting.
        virtual int room() = 0;
        // Samples queued and not played yet; negative when the back end cannot tell.
        virtual int queued() { return -1; }
    };
    virtual ~AudioBackend() = default;
    virtual std::unique_ptr<Input> openInput(const std::string& name, int queueSamples) = 0;
    virtual std::unique_ptr<Output> openOutput(const std::string& name, int queueSamples) = 0;
    virtual void setParams(std::span<const long> pairs) = 0;
    // Keeps a text beside the recorded audio (the file back end writes DIR/name); the other back
    // ends record nothing.
    virtual void keepText(const std::string& /*name*/, const std::string& /*text*/) {}
    // Notes what a port did to its timing (the file back end logs it beside the moments ports
    // start); the other back ends keep nothing.
    virtual void noteTiming(const std::string& /*port*/, const std::string& /*what*/) {}
};

// The process's back end, made on first use from ZEF_AUDIO.
AudioBackend& audioBackend();
// Puts a back end of the caller's in place of the process's (for test programs that need a
// device of their own); ports opened before keep theirs. Not while other threads use audio.
void useAudioBackend(std::unique_ptr<AudioBackend> backend);

std::unique_ptr<AudioBackend> makePacedBackend(const std::string& directory);  // "" for null
std::unique_ptr<AudioBackend> makePulseBackend();
