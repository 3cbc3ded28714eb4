// Audio back end on a PulseAudio (or PipeWire) server through its asynchronous interface: one
// connection and one event thread for the process, a record stream "microphone" and a playback
// stream per output port, named after the port. The streams say they belong to a voice call, so
// a server that cancels echo for calls does it for them. Speaker gain and input attenuation are
// applied to the samples of each stream; the rates are the streams' own.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/al.h"

namespace {

// Device levels as amplitude factors in 1/255: gain 255 plays at full level, attenuation 0
// captures at full level.
std::atomic<int> speakerGain{255};
std::atomic<int> inputLevel{255};

void scale(int16_t* samples, std::size_t n, int level) {
    if (level >= 255) return;
    for (std::size_t i = 0; i < n; ++i) samples[i] = int16_t(samples[i] * level / 255);
}

const pa_sample_spec kSpec = {PA_SAMPLE_S16NE, kAudioRate, 1};
constexpr uint32_t kBytesPerMs = kAudioRate * 2 / 1000;
// Capture is handed over in 10 ms pieces. Playback starts once 10 ms are at the server; the sink
// renders 20 ms ahead. The server takes up to 120 ms of a stream and asks for more in steps of
// 40 ms: the frames come 100 ms at a time, so a frame normally goes to the server whole, in one
// write, and the server queue holds only what has arrived and not yet played. Smaller steps
// cost the tool and the server about twice the CPU with 19 streams, for nothing audible.
constexpr uint32_t kFragment = 10 * kBytesPerMs;
constexpr uint32_t kPlayTarget = 120 * kBytesPerMs;
constexpr uint32_t kPlayStep = 40 * kBytesPerMs;
constexpr uint32_t kPlayStart = 10 * kBytesPerMs;
constexpr pa_usec_t kSetupDeadline = 5 * PA_USEC_PER_SEC;  // to connect, or to open a stream

const char* const kApplication = "RQaudio";
const char* const kIcon = "audio-input-microphone";

// The event thread of the process, made on first use and kept until the process ends (the
// sending thread may still wait in it while the process exits). Null when none can be made.
pa_threaded_mainloop* eventLoop() {
    static pa_threaded_mainloop* loop = [] {
        pa_threaded_mainloop* made = pa_threaded_mainloop_new();
        if (made && pa_threaded_mainloop_start(made) < 0) {
            pa_threaded_mainloop_free(made);
            made = nullptr;
        }
        return made;
    }();
    return loop;
}

// Holds the event thread's lock: the library's objects are used only under it.
class Locked {
  public:
    Locked() { pa_threaded_mainloop_lock(eventLoop()); }
    ~Locked() { pa_threaded_mainloop_unlock(eventLoop()); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Wakes whoever waits in waitFor; called by the event thread.
void wake() {
    pa_threaded_mainloop_signal(eventLoop(), 0);
}

// With the lock held: waits until done() holds, at most limit when one is given. True when
// done() holds.
bool waitFor(const std::function<bool()>& done, pa_usec_t limit = 0) {
    if (done()) return true;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(eventLoop());
    bool expired = false;
    pa_time_event* timer = nullptr;
    if (limit) {
        timeval at;
        pa_timeval_add(pa_gettimeofday(&at), limit);
        timer = api->time_new(
            api, &at,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* flag) {
                *static_cast<bool*>(flag) = true;
                wake();
            },
            &expired);
    }
    while (!done() && !expired) pa_threaded_mainloop_wait(eventLoop());
    if (timer) api->time_free(timer);
    return done();
}

// The server the tool connects to, for messages: the one PULSE_SERVER names, or the default one.
std::string serverDescription() {
    const char* named = std::getenv("PULSE_SERVER");
    if (!named || !*named) return "the PulseAudio server";
    return std::string("the PulseAudio server ") + named + " (PULSE_SERVER)";
}

// The source or sink a stream goes to, for messages: the one PULSE_SOURCE or PULSE_SINK names
// (the client library takes it from there), or the server's default one.
std::string deviceDescription(pa_stream_direction_t direction) {
    const bool playback = direction == PA_STREAM_PLAYBACK;
    const std::string kind = playback ? "sink" : "source";
    const char* variable = playback ? "PULSE_SINK" : "PULSE_SOURCE";
    const char* named = std::getenv(variable);
    if (!named || !*named) return "the default PulseAudio " + kind;
    return "PulseAudio " + kind + " \"" + named + "\" (" + variable + ")";
}

// The server's reason for the last failure on a connection, as the client library words it.
std::string reasonOf(pa_context* c) {
    return pa_strerror(pa_context_errno(c));
}

const char* const kNoAnswer = "no answer within 5 s";

// Properties of a voice-call client: its name and icon, and the stream's role.
pa_proplist* callProperties(bool stream) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kApplication);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, kIcon);
    if (stream) pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
    return props;
}

// The connection to the server. Ports keep the connection they were opened on; a connection
// that failed (the server went away) serves no new port, the next port opens a new one.
class Connection {
  public:
    // Connects to the default server (started on demand where the client configuration says
    // so); null when it cannot be reached in time, with why saying which server and the reason.
    static std::shared_ptr<Connection> open(std::string& why) {
        if (!eventLoop()) {
            why = "cannot start the PulseAudio client's event thread";
            return nullptr;
        }
        auto connection = std::shared_ptr<Connection>(new Connection);
        Locked lock;
        pa_proplist* props = callProperties(false);
        connection->context_ = pa_context_new_with_proplist(
            pa_threaded_mainloop_get_api(eventLoop()), kApplication, props);
        pa_proplist_free(props);
        pa_context* c = connection->context_;
        if (!c) {
            why = "cannot make a PulseAudio client context";
            return nullptr;
        }
        pa_context_set_state_callback(
            c, [](pa_context*, void*) { wake(); }, nullptr);
        const std::string failed = "cannot connect to " + serverDescription() + ": ";
        if (pa_context_connect(c, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
            why = failed + reasonOf(c);
            return nullptr;
        }
        auto settled = [c] {
            pa_context_state_t s = pa_context_get_state(c);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        };
        if (!waitFor(settled, kSetupDeadline)) {
            why = failed + kNoAnswer;
            return nullptr;
        }
        if (pa_context_get_state(c) != PA_CONTEXT_READY) {
            why = failed + reasonOf(c);
            return nullptr;
        }
        return connection;
    }
    ~Connection() {
        if (!context_) return;
        Locked lock;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    // With the lock held.
    bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
    pa_context* get() const { return context_; }

  private:
    Connection() = default;
    pa_context* context_ = nullptr;
};

// A stream of one port, connected and ready, or not made at all. The stream's callbacks reach
// the port through owner; they run on the event thread with the lock held.
class Stream {
  public:
    Stream(std::shared_ptr<Connection> connection, pa_stream_direction_t direction,
           const std::string& name, const pa_buffer_attr& attr, void* owner,
           pa_stream_request_cb_t onData)
        : connection_(std::move(connection)) {
        Locked lock;
        pa_context* c = connection_->get();
        if (!connection_->ready()) {
            failure_ = "lost the connection to " + serverDescription() + ": " + reasonOf(c);
            return;
        }
        pa_proplist* props = callProperties(true);
        stream_ = pa_stream_new_with_proplist(c, name.c_str(), &kSpec, nullptr, props);
        pa_proplist_free(props);
        if (!stream_) {
            failure_ = "cannot make a PulseAudio stream: " + reasonOf(c);
            return;
        }
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void*) { wake(); }, nullptr);
        if (direction == PA_STREAM_PLAYBACK)
            pa_stream_set_write_callback(stream_, onData, owner);
        else
            pa_stream_set_read_callback(stream_, onData, owner);
        // The server sizes its own buffering after ours, so that the latency stays small. A
        // playback stream keeps the server's timing at hand, to tell what it still holds.
        const auto flags =
            direction == PA_STREAM_PLAYBACK
                ? pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                    PA_STREAM_AUTO_TIMING_UPDATE)
                : PA_STREAM_ADJUST_LATENCY;
        int connected =
            direction == PA_STREAM_PLAYBACK
                ? pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr)
                : pa_stream_connect_record(stream_, nullptr, &attr, flags);
        pa_stream* s = stream_;
        auto settled = [s] {
            pa_stream_state_t state = pa_stream_get_state(s);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        };
        if (connected < 0 || !waitFor(settled, kSetupDeadline) || !ready()) {
            const bool answered = connected < 0 || settled();
            failure_ = deviceDescription(direction) + ": " + (answered ? reasonOf(c) : kNoAnswer);
            end();
        }
    }
    ~Stream() {
        if (!stream_) return;
        Locked lock;
        end();
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool ok() const { return stream_ != nullptr; }
    // Why the stream was not made: which source or sink, and the server's reason.
    const std::string& failure() const { return failure_; }
    // With the lock held.
    bool ready() const { return pa_stream_get_state(stream_) == PA_STREAM_READY; }
    pa_stream* get() const { return stream_; }

  private:
    // Leaves the server at once: whatever the server still holds of the stream is dropped.
    void end() {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    std::shared_ptr<Connection> connection_;  // first: it outlives the stream
    pa_stream* stream_ = nullptr;
    std::string failure_;
};

// The microphone: the server hands captured audio over in 10 ms fragments and keeps at most the
// port's queue of it unread, as a device would: a sender that resumes after a pause starts with
// the recent past only. read() waits on the sending thread, never on the main thread.
class PulseInput : public AudioBackend::Input {
  public:
    PulseInput(std::shared_ptr<Connection> connection, const std::string& name, int queue)
        : stream_(std::move(connection), PA_STREAM_RECORD, name, attributes(queue), this,
                  &PulseInput::captured) {}
    bool ok() const { return stream_.ok(); }
    const std::string& failure() const { return stream_.failure(); }

    bool read(int16_t* samples, int n) override {
        auto* out = reinterpret_cast<uint8_t*>(samples);
        const std::size_t want = std::size_t(n) * 2;
        std::size_t got = 0;
        {
            Locked lock;
            while (got < want) {
                got += take(out + got, want - got);
                if (got == want) break;
                wanted_ = want - got;
                waitFor([&] { return !stream_.ready() || available() >= wanted_; });
                wanted_ = 0;
                if (!stream_.ready()) return false;
            }
        }
        scale(samples, std::size_t(n), inputLevel.load(std::memory_order_relaxed));
        return true;
    }

    // Drops what the server holds and then everything that reached this side before the
    // server confirmed it.
    void discard() override {
        Locked lock;
        if (!stream_.ready()) return;
        bool flushed = false;
        pa_operation* op = pa_stream_flush(
            stream_.get(),
            [](pa_stream*, int, void* done) {
                *static_cast<bool*>(done) = true;
                wake();
            },
            &flushed);
        if (op) {
            waitFor([&] { return flushed || !stream_.ready(); }, kSetupDeadline);
            if (!flushed) pa_operation_cancel(op);  // no call into this frame once it returns
            pa_operation_unref(op);
        }
        carry_.clear();
        carried_ = 0;
        const void* data;
        std::size_t bytes;
        while (stream_.ready() && pa_stream_peek(stream_.get(), &data, &bytes) == 0 && bytes)
            pa_stream_drop(stream_.get());
    }

  private:
    static pa_buffer_attr attributes(int queue) {
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(queue) * 2;
        attr.fragsize = kFragment;
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        return attr;
    }

    // Captured audio reached this side: the reader is woken once what it waits for is there.
    static void captured(pa_stream*, std::size_t, void* self) {
        auto* in = static_cast<PulseInput*>(self);
        if (in->wanted_ && in->available() >= in->wanted_) wake();
    }

    std::size_t available() const {
        std::size_t there = pa_stream_readable_size(stream_.get());
        return carry_.size() - carried_ + (there == std::size_t(-1) ? 0 : there);
    }

    // Copies at most room bytes of captured audio to out: first the rest of the fragment taken
    // last time, then fragments of the stream, keeping the part of the last that did not fit.
    std::size_t take(uint8_t* out, std::size_t room) {
        std::size_t got = std::min(room, carry_.size() - carried_);
        if (got) std::memcpy(out, carry_.data() + carried_, got);
        carried_ += got;
        while (got < room) {
            const void* data;
            std::size_t bytes;
            if (pa_stream_peek(stream_.get(), &data, &bytes) < 0 || bytes == 0) break;
            std::size_t use = std::min(bytes, room - got);
            if (data)
                std::memcpy(out + got, data, use);
            else
                std::memset(out + got, 0, use);  // a gap in the capture is silence
            if (use < bytes) {
                carry_.assign(bytes - use, 0);
                if (data)
                    std::memcpy(carry_.data(), static_cast<const uint8_t*>(data) + use,
                                bytes - use);
                carried_ = 0;
            }
            got += use;
            pa_stream_drop(stream_.get());
        }
        return got;
    }

    std::vector<uint8_t> carry_;  // the end of a fragment the last read did not need
    std::size_t carried_ = 0;     // bytes of carry_ already delivered
    std::size_t wanted_ = 0;      // bytes the waiting reader still needs; 0 when nobody waits
    Stream stream_;               // last: its callbacks use the members above
};

// A playback stream. The server keeps up to 120 ms of it and asks for more as it plays; the rest
// of the port's queue waits on this side and is handed over as the server asks, by the event
// thread. A writer never waits while room() has space for what it writes; closing the port
// drops what it still holds, here and at the server.
class PulseOutput : public AudioBackend::Output {
  public:
    PulseOutput(std::shared_ptr<Connection> connection, const std::string& name, int queue)
        : capacity_(std::size_t(queue)),
          stream_(std::move(connection), PA_STREAM_PLAYBACK, name, attributes(queue), this,
                  &PulseOutput::asked) {}
    bool ok() const { return stream_.ok(); }
    const std::string& failure() const { return stream_.failure(); }

    bool write(const int16_t* samples, int n) override {
        Locked lock;
        // A frame larger than the whole queue waits for an empty queue instead of forever.
        ++writers_;
        waitFor([&] { return !stream_.ready() || free() >= std::size_t(n) || held() == 0; });
        --writers_;
        if (!stream_.ready()) return false;
        const std::size_t at = pending_.size();
        pending_.insert(pending_.end(), samples, samples + n);
        scale(pending_.data() + at, std::size_t(n), speakerGain.load(std::memory_order_relaxed));
        hand();
        return true;
    }

    int room() override {
        Locked lock;
        return stream_.ready() ? int(free()) : 0;
    }

    int queued() override {
        Locked lock;
        return stream_.ready() ? int(held()) : 0;
    }

  private:
    static pa_buffer_attr attributes(int queue) {
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(queue) * 2;
        attr.tlength = std::min(kPlayTarget, attr.maxlength);
        attr.prebuf = std::min(kPlayStart, attr.tlength);
        attr.minreq = kPlayStep;
        attr.fragsize = uint32_t(-1);
        return attr;
    }

    // The server asks for more: hand it what waits here, and wake a writer waiting for room.
    static void asked(pa_stream*, std::size_t, void* self) {
        auto* out = static_cast<PulseOutput*>(self);
        out->hand();
        if (out->writers_) wake();
    }

    // Samples the server holds at most: what it asked for up to its target and has not received
    // yet is missing there. What it played since it last asked (less than a step) still counts.
    // With the lock held, as are the four below.
    std::size_t atServer() const {
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_.get());
        std::size_t target = attr ? attr->tlength : kPlayTarget;
        std::size_t asked = pa_stream_writable_size(stream_.get());
        if (asked == std::size_t(-1)) asked = target;
        return target > asked ? (target - asked) / 2 : 0;
    }
    // The same to the sample, from the server's timing (the audio the sink already took to
    // render counts as played: it no longer keeps the stream going). The timing is an estimate
    // between updates, and one that ran on while the sink was suspended is far off: it counts
    // only within the step that the server's requests leave open.
    std::size_t playing() const {
        const std::size_t asked = atServer();
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream_.get(), &latency, &negative) != 0) return asked;
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_.get());
        pa_usec_t sink = timing ? timing->sink_usec : 0;
        pa_usec_t ahead = negative || latency <= sink ? 0 : latency - sink;
        const std::size_t step = kPlayStep / 2;
        return std::clamp<std::size_t>(ahead * kAudioRate / PA_USEC_PER_SEC,
                                       asked > step ? asked - step : 0, asked);
    }
    std::size_t held() const { return pending_.size() + playing(); }
    std::size_t free() const { return capacity_ > held() ? capacity_ - held() : 0; }

    // Hands the server as much of what waits here as it asked for.
    void hand() {
        if (pending_.empty() || !stream_.ready()) return;
        std::size_t asked = pa_stream_writable_size(stream_.get());
        if (asked == std::size_t(-1)) return;
        std::size_t n = std::min(pending_.size(), asked / 2);
        if (n == 0) return;
        if (pa_stream_write(stream_.get(), pending_.data(), n * 2, nullptr, 0, PA_SEEK_RELATIVE) <
            0)
            return;
        pending_.erase(pending_.begin(), pending_.begin() + long(n));
    }

    const std::size_t capacity_;
    std::vector<int16_t> pending_;  // queued samples the server has not asked for yet
    int writers_ = 0;               // writers waiting for room
    Stream stream_;                 // last: its callbacks use the members above
};

class PulseBackend : public AudioBackend {
  public:
    std::unique_ptr<Input> openInput(const std::string& name, int queue) override {
        return open<PulseInput>(name, queue);
    }
    std::unique_ptr<Output> openOutput(const std::string& name, int queue) override {
        return open<PulseOutput>(name, queue);
    }
    void setParams(std::span<const long> pairs) override {
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            int value = int(std::clamp(pairs[i + 1], 0L, 255L));
            if (pairs[i] == AL_LEFT_SPEAKER_GAIN) speakerGain = value;
            if (pairs[i] == AL_LEFT_INPUT_ATTEN) inputLevel = 255 - value;
        }
    }

  private:
    // A port's stream on the process's connection; null when either cannot be made, the reason
    // then set for the port being opened.
    template <class Port>
    std::unique_ptr<Port> open(const std::string& name, int queue) {
        auto connection = connected();
        if (!connection) return nullptr;
        auto port = std::make_unique<Port>(std::move(connection), name, queue);
        if (!port->ok()) {
            ALsetOpenError(port->failure());
            return nullptr;
        }
        return port;
    }

    // The process's connection, made when the first port opens and made again when the server
    // went away; null while no server can be reached, the reason then set for the port being
    // opened. Ports open on two threads.
    std::shared_ptr<Connection> connected() {
        std::lock_guard one(opening_);
        bool gone = false;
        if (connection_) {
            Locked lock;
            gone = !connection_->ready();
        }
        if (gone) connection_.reset();  // ports still open on it keep it until they close
        if (!connection_) {
            std::string why;
            connection_ = Connection::open(why);
            if (!connection_) ALsetOpenError(why);
        }
        return connection_;
    }

    std::mutex opening_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace

std::unique_ptr<AudioBackend> makePulseBackend() {
    return std::make_unique<PulseBackend>();
}
