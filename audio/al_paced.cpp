// Audio back ends paced by the clock instead of hardware: "file:DIR" reads the microphone from
// DIR/microphone.wav and plays each output port into DIR/<port>.wav; "null" hears silence and
// plays into nothing. Both capture and play 8000 samples a second in real time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/al.h"
#include "audio/wav.h"

namespace {

using Clock = std::chrono::steady_clock;

// Samples of a real-time stream that started at start.
int64_t samplesSince(Clock::time_point start) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return us * kAudioRate / 1000000;
}

Clock::time_point timeOfSample(Clock::time_point start, int64_t sample) {
    return start + std::chrono::microseconds(sample * 1000000 / kAudioRate);
}

// A capture that runs from the moment the port opens. Samples nobody read are kept up to the
// queue size; older ones are lost, as a device overrun loses them.
class PacedInput : public AudioBackend::Input {
  public:
    PacedInput(std::vector<int16_t> source, int queue)
        : source_(std::move(source)), queue_(queue), start_(Clock::now()) {}

    bool read(int16_t* samples, int n) override {
        int64_t captured = samplesSince(start_);
        if (captured - delivered_ > queue_) delivered_ = captured - queue_;
        std::this_thread::sleep_until(timeOfSample(start_, delivered_ + n));
        for (int i = 0; i < n; ++i) {
            int64_t at = delivered_ + i;
            samples[i] = at < int64_t(source_.size()) ? source_[std::size_t(at)] : 0;
        }
        delivered_ += n;
        return true;
    }

    // The next read starts at the sample being captured now, and so waits for all of its samples.
    void discard() override { delivered_ = std::max(delivered_, samplesSince(start_)); }

  private:
    std::vector<int16_t> source_;  // empty: silence
    int64_t queue_;
    Clock::time_point start_;
    int64_t delivered_ = 0;
};

class PacedOutput;

// Plays every open output port in real time from one thread: each tick (10 ms) moves the samples
// due since the last one, in whole ticks, from the port's queue to its sink, silence where the
// queue ran dry.
constexpr int64_t kTickSamples = kAudioRate / 100;
class Pump {
  public:
    static Pump& instance() {
        static Pump* pump = new Pump;  // lives until the process ends; its thread never joins
        return *pump;
    }
    std::mutex mutex;
    void add(PacedOutput* port) {
        ports_.push_back(port);
        wake_.notify_one();
    }
    void remove(PacedOutput* port) { std::erase(ports_, port); }

  private:
    Pump() {
        std::thread([this] { run(); }).detach();
    }
    void run();
    std::vector<PacedOutput*> ports_;
    std::condition_variable wake_;
};

class PacedOutput : public AudioBackend::Output {
  public:
    PacedOutput(std::unique_ptr<WavAppender> sink, int queue)
        : sink_(std::move(sink)), capacity_(std::size_t(queue)), start_(Clock::now()) {
        std::lock_guard lock(Pump::instance().mutex);
        Pump::instance().add(this);
    }
    ~PacedOutput() override {
        std::lock_guard lock(Pump::instance().mutex);
        Pump::instance().remove(this);
    }

    bool write(const int16_t* samples, int n) override {
        std::unique_lock lock(Pump::instance().mutex);
        // A frame larger than the whole queue waits for an empty queue instead of forever.
        room_.wait(lock,
                   [&] { return queue_.size() + std::size_t(n) <= capacity_ || queue_.empty(); });
        queue_.insert(queue_.end(), samples, samples + n);
        return true;
    }

    int room() override {
        std::lock_guard lock(Pump::instance().mutex);
        return queue_.size() >= capacity_ ? 0 : int(capacity_ - queue_.size());
    }

    int queued() override {
        std::lock_guard lock(Pump::instance().mutex);
        return int(queue_.size());
    }

    // Called by the pump with its mutex held.
    void play() {
        // Whole ticks only: frames, margins and trims of whole ticks then stay whole between the
        // silences of a port that ran dry.
        int64_t due = (samplesSince(start_) - played_) / kTickSamples * kTickSamples;
        if (due <= 0) return;
        std::vector<int16_t> out(std::size_t(due), 0);
        std::size_t take = std::min(queue_.size(), out.size());
        std::copy_n(queue_.begin(), take, out.begin());
        queue_.erase(queue_.begin(), queue_.begin() + long(take));
        if (sink_) {
            sink_->append(out.data(), out.size());
            // The file's header follows about once a second, and at close.
            if (played_ / kAudioRate != (played_ + due) / kAudioRate) sink_->sync();
        }
        played_ += due;
        room_.notify_all();
    }

  private:
    std::unique_ptr<WavAppender> sink_;  // null: played into nothing
    std::size_t capacity_;
    Clock::time_point start_;
    int64_t played_ = 0;
    std::deque<int16_t> queue_;
    std::condition_variable room_;
};

void Pump::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex);
            wake_.wait(lock, [&] { return !ports_.empty(); });
            for (PacedOutput* port : ports_) port->play();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class PacedBackend : public AudioBackend {
  public:
    explicit PacedBackend(std::string directory) : directory_(std::move(directory)) {}

    std::unique_ptr<Input> openInput(const std::string& name, int queue) override {
        note(name + " opens at sample 0");
        std::vector<int16_t> source;
        if (!directory_.empty()) {
            WavData wav = readWav(pathOf(name));
            if (!wav.error.empty())
                std::fprintf(stderr, "Audio: %s; %s is silent\n", wav.error.c_str(), name.c_str());
            else if (wav.rate != kAudioRate || wav.channels != 1)
                std::fprintf(stderr, "Audio: %s is not 8000 Hz mono; %s is silent\n",
                             pathOf(name).c_str(), name.c_str());
            else
                source = std::move(wav.samples);
        }
        return std::make_unique<PacedInput>(std::move(source), queue);
    }

    std::unique_ptr<Output> openOutput(const std::string& name, int queue) override {
        std::unique_ptr<WavAppender> sink;
        if (!directory_.empty()) {
            sink = std::make_unique<WavAppender>(pathOf(name), kAudioRate);
            if (!sink->ok()) {
                // Said once per file: the receive path tries again with every datagram.
                if (!sink->error().empty() && refused_.insert(name).second)
                    std::fprintf(stderr, "Audio: %s; %s is not opened\n", sink->error().c_str(),
                                 name.c_str());
                return nullptr;
            }
            note(name + " opens at sample " + std::to_string(sink->samples()));
        }
        return std::make_unique<PacedOutput>(std::move(sink), queue);
    }

    // One line per call in DIR/device.log: "inrate R", "outrate R", "inatten A A",
    // "outgain G G". Samples are not scaled.
    void setParams(std::span<const long> pairs) override {
        if (directory_.empty() || pairs.empty()) return;
        std::string line;
        switch (pairs[0]) {
            case AL_INPUT_RATE:
                line = "inrate";
                break;
            case AL_OUTPUT_RATE:
                line = "outrate";
                break;
            case AL_LEFT_INPUT_ATTEN:
            case AL_RIGHT_INPUT_ATTEN:
                line = "inatten";
                break;
            default:
                line = "outgain";
                break;
        }
        for (std::size_t i = 1; i < pairs.size(); i += 2) {
            line += ' ';
            line += std::to_string(pairs[i]);
        }
        if (std::FILE* log = std::fopen((directory_ + "/device.log").c_str(), "a")) {
            std::fprintf(log, "%s\n", line.c_str());
            std::fclose(log);
        }
    }

    // "speaker3 margin 30 ms", "speaker3 trims 80 samples" in DIR/timeline.log.
    void noteTiming(const std::string& port, const std::string& what) override {
        note(port + " " + what);
    }

    void keepText(const std::string& name, const std::string& text) override {
        if (directory_.empty()) return;
        if (std::FILE* f = std::fopen((directory_ + "/" + name).c_str(), "w")) {
            std::fputs(text.c_str(), f);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }

  private:
    std::string pathOf(const std::string& port) const { return directory_ + "/" + port + ".wav"; }

    // A line in DIR/timeline.log with the wall-clock time, in seconds, at which a port starts
    // to run: sample k of the port's file then plays k / 8000 s after it (until it closes), so
    // that recordings of different hosts can be laid on one time line.
    void note(const std::string& what) const {
        if (directory_.empty()) return;
        auto now = std::chrono::system_clock::now().time_since_epoch();
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        if (std::FILE* log = std::fopen((directory_ + "/timeline.log").c_str(), "a")) {
            std::fprintf(log, "%lld.%06lld %s\n", static_cast<long long>(us / 1000000),
                         static_cast<long long>(us % 1000000), what.c_str());
            std::fclose(log);
        }
    }
    std::string directory_;
    std::set<std::string> refused_;  // ports whose file was refused and said so
};

}  // namespace

std::unique_ptr<AudioBackend> makePacedBackend(const std::string& directory) {
    return std::make_unique<PacedBackend>(directory);
}
