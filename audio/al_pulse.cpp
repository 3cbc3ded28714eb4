// Audio back end on a PulseAudio (or PipeWire) server: one record stream for the microphone, one
// playback stream per output port, named after the port, fed by a thread of its own. Speaker gain
// and input attenuation are applied to the samples of each stream; the rates are the streams' own.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/al.h"

namespace {

// Device levels as amplitude factors in 1/255: gain 255 plays at full level, attenuation 0
// captures at full level.
std::atomic<int> speakerGain{255};
std::atomic<int> inputLevel{255};

void scale(int16_t* samples, int n, int level) {
    if (level >= 255) return;
    for (int i = 0; i < n; ++i) samples[i] = int16_t(samples[i] * level / 255);
}

const pa_sample_spec kSpec = {PA_SAMPLE_S16NE, kAudioRate, 1};

class Stream {
  public:
    Stream(pa_stream_direction_t direction, const std::string& name, int queue) {
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(queue * 2);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(kAudioRate / 10 * 2);  // one 100 ms frame per read
        if (direction == PA_STREAM_PLAYBACK) attr.prebuf = uint32_t(kAudioRate / 10 * 2);
        // The server keeps at most the port's queue of unread microphone audio, as a device
        // would: a sender that resumes after a pause starts with the recent past only.
        if (direction == PA_STREAM_RECORD) attr.maxlength = uint32_t(queue * 2);
        int error = 0;
        handle_ = pa_simple_new(nullptr, "RQaudio", direction, nullptr, name.c_str(), &kSpec,
                                nullptr, &attr, &error);
    }
    ~Stream() {
        if (!handle_) return;
        pa_simple_flush(handle_, nullptr);  // queued samples are dropped, not played out
        pa_simple_free(handle_);
    }
    bool ok() const { return handle_ != nullptr; }
    pa_simple* get() const { return handle_; }

  private:
    pa_simple* handle_ = nullptr;
};

class PulseInput : public AudioBackend::Input {
  public:
    PulseInput(const std::string& name, int queue) : stream_(PA_STREAM_RECORD, name, queue) {}
    bool ok() const { return stream_.ok(); }
    bool read(int16_t* samples, int n) override {
        if (pa_simple_read(stream_.get(), samples, std::size_t(n) * 2, nullptr) < 0) return false;
        scale(samples, n, inputLevel.load());
        return true;
    }

  private:
    Stream stream_;
};

// A playback stream behind a bounded queue of its own: pa_simple_write blocks until the server
// has room, so a writer thread of the port's own feeds the stream and the caller only queues.
// room() is what the queue can still take; the samples the writer is handing to the server
// count as queued until the server has them.
class PulseOutput : public AudioBackend::Output {
  public:
    PulseOutput(const std::string& name, int queue)
        : stream_(PA_STREAM_PLAYBACK, name, queue), capacity_(std::size_t(queue)) {
        if (stream_.ok()) writer_ = std::thread([this] { feed(); });
    }
    ~PulseOutput() override {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        if (writer_.joinable()) writer_.join();
        // The stream's own end then drops what the server still holds.
    }
    bool ok() const { return stream_.ok(); }

    bool write(const int16_t* samples, int n) override {
        std::unique_lock lock(mutex_);
        // A frame larger than the whole queue waits for an empty queue instead of forever.
        changed_.wait(lock, [&] {
            return failed_ || queued() + std::size_t(n) <= capacity_ || queued() == 0;
        });
        if (failed_) return false;
        const std::size_t at = queue_.size();
        queue_.insert(queue_.end(), samples, samples + n);
        scale(queue_.data() + at, n, speakerGain.load());
        changed_.notify_all();
        return true;
    }

    int room() override {
        std::lock_guard lock(mutex_);
        return failed_ || queued() >= capacity_ ? 0 : int(capacity_ - queued());
    }

  private:
    std::size_t queued() const { return queue_.size() + handing_; }

    void feed() {
        std::vector<int16_t> chunk;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (closing_) return;
            chunk.swap(queue_);
            queue_.clear();
            handing_ = chunk.size();
            lock.unlock();
            bool written =
                pa_simple_write(stream_.get(), chunk.data(), chunk.size() * 2, nullptr) >= 0;
            lock.lock();
            handing_ = 0;
            if (!written) failed_ = true;
            changed_.notify_all();
            if (failed_) return;
        }
    }

    Stream stream_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int16_t> queue_;
    std::size_t handing_ = 0;
    bool closing_ = false;
    bool failed_ = false;  // the server refused a write: the port takes nothing more
    std::thread writer_;   // last: it starts once everything it uses is in place
};

class PulseBackend : public AudioBackend {
  public:
    std::unique_ptr<Input> openInput(const std::string& name, int queue) override {
        auto in = std::make_unique<PulseInput>(name, queue);
        if (!in->ok()) return nullptr;
        return in;
    }
    std::unique_ptr<Output> openOutput(const std::string& name, int queue) override {
        auto out = std::make_unique<PulseOutput>(name, queue);
        if (!out->ok()) return nullptr;
        return out;
    }
    void setParams(std::span<const long> pairs) override {
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            int value = int(std::clamp(pairs[i + 1], 0L, 255L));
            if (pairs[i] == AL_LEFT_SPEAKER_GAIN) speakerGain = value;
            if (pairs[i] == AL_LEFT_INPUT_ATTEN) inputLevel = 255 - value;
        }
    }
};

}  // namespace

std::unique_ptr<AudioBackend> makePulseBackend() {
    return std::make_unique<PulseBackend>();
}
