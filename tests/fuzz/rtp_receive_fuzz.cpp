// Fuzz harness of the audio tool's receive path: a run of datagrams, each arriving some
// milliseconds after the one before, through admission, statistics, every decoder and the
// output ports of a device whose queues drain with that clock. Checks that only member handles
// ever get a port, that the receive path never writes more than a port has room for (it must
// never wait for audio output), that no sender gets more frames played than its budget allows,
// and that the statistics and drop texts stay within their tables.
//
// Input: records of [milliseconds since the previous datagram, 1 byte][length, 2 bytes
// big-endian][that many datagram bytes]; the datagram is handed over in a buffer of exactly its
// length, so reading past it shows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/AL_procs.h"
#include "audio/Plugin_procs.h"
#include "audio/UserData.h"
#include "audio/admission.h"
#include "audio/al.h"
#include "lib/rtp.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

uint32_t now = 0;
uint32_t fuzzClock() {
    return now;
}

// Output ports whose queues play 8 samples per millisecond of the fuzz clock.
class FuzzOutput;
std::set<FuzzOutput*> outputs;
std::map<std::string, long> framesPlayed;  // per port name, over one input

class FuzzOutput : public AudioBackend::Output {
  public:
    FuzzOutput(std::string name, int capacity) : name_(std::move(name)), capacity_(capacity) {
        outputs.insert(this);
    }
    ~FuzzOutput() override { outputs.erase(this); }
    bool write(const int16_t*, int n) override {
        check(queued_ + n <= capacity_);  // a write that would have to wait
        queued_ += n;
        framesPlayed[name_] += 1;
        return true;
    }
    int room() override { return capacity_ - queued_; }
    void play(long samples) { queued_ = int(std::max(0L, queued_ - samples)); }

  private:
    std::string name_;
    int capacity_;
    int queued_ = 0;
};

class Device : public AudioBackend {
  public:
    std::unique_ptr<Input> openInput(const std::string&, int) override { return nullptr; }
    std::unique_ptr<AudioBackend::Output> openOutput(const std::string& name, int queue) override {
        return std::make_unique<FuzzOutput>(name, queue);
    }
    void setParams(std::span<const long>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    useAudioBackend(std::make_unique<Device>());
    statClock = fuzzClock;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    close_audio_output_ports();
    init_audio_output_ports();
    initADPCMstates();
    gsm_init();
    data.fill(UserEntry{});
    admissions.fill(SenderAdmission{});
    framesPlayed.clear();
    now = 0xFFFF0000;  // the clock wraps within a long input
    uint32_t elapsed = 0;

    std::size_t at = 0;
    while (at + 3 <= size) {
        const uint32_t step = bytes[at];
        const std::size_t length = std::size_t(bytes[at + 1]) << 8 | bytes[at + 2];
        at += 3;
        if (length > size - at) break;
        now += step;
        elapsed += step;
        for (FuzzOutput* o : outputs) o->play(long(step) * 8);
        std::vector<uint8_t> datagram(bytes + at, bytes + at + length);
        at += length;
        if (length >= kRtpHeaderSize)
            ProcessPluginMessage(datagram.data(), datagram.data() + kRtpHeaderSize,
                                 int(length - kRtpHeaderSize));
        PlayWaitingFrames();
        if (step == 255) {  // now and then the window's Reset
            for (int i = 0; i < kStatSenders; ++i)
                if (audio_output_ports[std::size_t(i)]) reset(i);
        }

        for (int i = 0; i < kOutputSlots; ++i) {
            const bool open = audio_output_ports[std::size_t(i)] != nullptr;
            check(open == (conf[std::size_t(i)] != nullptr));
            check(!open || i < kStatSenders);
        }
        for (const UserEntry& e : data) check(e.marker == 0 || e.marker == kStatMarker);
    }

    // Frames played per sender: at most the budget, whatever came.
    const long budget = kBudgetBurst + long(elapsed) * kBudgetPerSecond / 1000 + 1;
    for (const auto& [name, frames] : framesPlayed) {
        check(name.rfind("speaker", 0) == 0);
        const int i = std::atoi(name.c_str() + 7);
        check(i >= 0 && i < kStatSenders);
        check(frames <= budget);
    }
    const std::string text = statGetInfo();
    std::size_t rows = 0;
    for (char c : text) rows += c == '\n';
    check(rows <= 4 + std::size_t(kStatSenders));
    const std::string dropped = droppedText();
    rows = 0;
    for (char c : dropped) rows += c == '\n';
    check(rows <= 1 + std::size_t(kStatSenders));
    close_audio_output_ports();
    gsm_close();
    return 0;
}
