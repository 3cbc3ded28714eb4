// Audio frames and payloads: the sending thread's body and the receive path.
#include "audio/Plugin_procs.h"

#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/AL_procs.h"
#include "audio/UserData.h"
#include "audio/admission.h"
#include "lib/rtp.h"

std::atomic<int> current_state{0};
std::atomic<int> code_type{PT_GSM};
ZefApp* zefapp = nullptr;
std::atomic<bool> sendingStopped{false};

namespace {

// The codec states of the frames the tool sends.
StreamState sending;
// One stream per sender: a state shared by all senders would mix their histories and garble
// every stream as soon as two members talk at once.
std::array<StreamState, kStatSenders> receiving;

// The device plays the tool's frame at its rate: a codec with frames of another length or rate
// needs the device layer (audio/al.h) and this frame to follow it.
using Frame = std::array<int16_t, kFrameSamples>;
static_assert(kMostFrameSamples == kFrameSamples);

// Talks ended by STOP so far, advanced under sendGate. A frame is sent only in the talk its
// capture began in, and the sending thread starts a new talk when the count moved, even if it
// never saw the state at 0 (STOP and START between two of its checks). Relaxed: the count
// publishes nothing, and the check before sending is made under sendGate; a stale count read
// before a capture only drops that frame.
std::atomic<unsigned> talksEnded{0};

// Captures one frame; false when the tool quit meanwhile or there is no microphone. talk is the
// talk the capture began in.
bool capture(Frame& samples, unsigned& talk) {
    talk = talksEnded.load(std::memory_order_relaxed);
    return GetFrameFromMic(samples.data(), kFrameSamples) && !sendingStopped.load();
}

// Held while a frame is encoded and sent, while STOP ends the sending and while the quit stops
// it: once stopTalking or stopSending returns, no frame captured before can go out, and the
// sending thread is out of the encoders, so the quit may release them.
std::mutex sendGate;

// Captures one frame and, unless the user stopped sending or the tool quit since the capture
// began, encodes it as the codec's payload and sends it; false when nothing was sent.
bool captureAndSend(const Codec& codec) {
    Frame samples;
    unsigned talk;
    if (!capture(samples, talk)) return false;
    std::lock_guard gate(sendGate);
    if (sendingStopped.load() || current_state.load(std::memory_order_relaxed) != 1 ||
        talksEnded.load(std::memory_order_relaxed) != talk)
        return false;
    std::array<uint8_t, kLongestPayload> payload;
    encodeFrame(codec, samples, sending, payload);
    zefAppSendData(zefapp, -1, codec.type, payload.data(), codec.payloadBytes);
    return true;
}

// Frames decoded for a sender whose port had no room for them, oldest first. They are written as
// soon as the port has room, before any later frame of the sender; past kWaitingFrames a frame is
// dropped instead. A port's queue is full only briefly for a sender that keeps real time (a
// frame a little early, a burst after a stall), so its frames are all played, as a blocking
// write would play them, without holding up the main thread.
constexpr std::size_t kWaitingFrames = 2;
std::array<std::deque<Frame>, kStatSenders> waiting;

void playWaiting(int i) {
    ALport port = audio_output_ports[std::size_t(i)];
    auto& frames = waiting[std::size_t(i)];
    while (!frames.empty() && port && ALgetfillable(port) >= kFrameSamples) {
        ALwritesamps(port, frames.front().data(), kFrameSamples);
        frames.pop_front();
    }
}

// Sender i's port, opened first when the slot is empty, if it can take a frame now or keep one
// waiting; else null (nothing is decoded). A port that cannot be opened gets nothing; the next
// datagram tries again. A port whose sender already has frames waiting drops the frame instead
// of holding up every other sender.
ALport roomFor(int i) {
    if (!audio_output_ports[std::size_t(i)]) {
        waiting[std::size_t(i)].clear();  // frames of a port closed meanwhile
        if (!OpenOutPort(i)) return nullptr;
    }
    playWaiting(i);
    if (waiting[std::size_t(i)].size() >= kWaitingFrames) {
        ++admissions[std::size_t(i)].outputFull;
        return nullptr;
    }
    return audio_output_ports[std::size_t(i)];
}

// Writes a decoded frame to the port roomFor gave, or keeps it waiting for room.
void play(int i, ALport port, const Frame& samples) {
    if (waiting[std::size_t(i)].empty() && ALgetfillable(port) >= kFrameSamples)
        ALwritesamps(port, samples.data(), kFrameSamples);
    else
        waiting[std::size_t(i)].push_back(samples);
}

// Waits up to one second, or less when the tool quits or, if untilStart, when the user presses
// START: the microphone's backlog is dropped when a talk starts, so a late look at the state would
// lose what the user said meanwhile.
void idle(bool untilStart) {
    for (int tick = 0; tick < 20 && !sendingStopped.load(); ++tick) {
        if (untilStart && current_state.load(std::memory_order_relaxed) == 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

AdpcmState& adpcmsendstate = sending.adpcm;
AdpcmState adpcmstates[100];

void gsm_init() {
    gsm_close();
}

void gsm_close() {
    sending.gsm.reset();
    for (StreamState& s : receiving) s.gsm.reset();
}

void initADPCMstates() {
    adpcmsendstate = {};
    for (AdpcmState& s : adpcmstates) s = {};
}

void init_audio_output_ports() {
    audio_output_ports.fill(nullptr);
    conf.fill(nullptr);
}

void close_audio_output_ports() {
    for (int i = 0; i < kOutputSlots; ++i)
        if (audio_output_ports[std::size_t(i)]) CloseOutPort(i);
    for (auto& frames : waiting) frames.clear();
}

void CleanupPlugin() {}

void stopTalking() {
    std::lock_guard gate(sendGate);
    current_state.store(0, std::memory_order_relaxed);
    talksEnded.fetch_add(1, std::memory_order_relaxed);
    zefAppSendData(zefapp, -1, PT_STOP, nullptr, 0);
}

void stopSending() {
    std::lock_guard gate(sendGate);
    sendingStopped.store(true);
}

namespace {
void encodeAs(PayloadType type, const int16_t* samples, uint8_t* payload, StreamState& stream) {
    const Codec& codec = *codecOf(type);
    encodeFrame(codec, {samples, std::size_t(codec.frameSamples)}, stream,
                {payload, std::size_t(codec.payloadBytes)});
}
}  // namespace

void EncodeGSM(const int16_t* samples, uint8_t* payload) {
    encodeAs(PT_GSM, samples, payload, sending);
}

void EncodeADPCM(const int16_t* samples, uint8_t* payload, AdpcmState& state) {
    StreamState stream;
    stream.adpcm = state;
    encodeAs(PT_ADPCM, samples, payload, stream);
    state = stream.adpcm;
}

void EncodePCM(const int16_t* samples, uint8_t* payload) {
    StreamState stateless;
    encodeAs(PT_PCM, samples, payload, stateless);
}

bool SendGSMFrame() {
    return captureAndSend(*codecOf(PT_GSM));
}

bool SendADPCMFrame() {
    return captureAndSend(*codecOf(PT_ADPCM));
}

bool SendPCMFrame() {
    return captureAndSend(*codecOf(PT_PCM));
}

void SendFrame() {
    InitMic();
    bool talking = false;  // a talk has started and its backlog is dropped
    unsigned talk = 0;     // which one
    while (!sendingStopped.load()) {
        if (current_state.load(std::memory_order_relaxed) != 1) {
            talking = false;
            idle(true);
            continue;
        }
        // Without a microphone nothing is read or sent; the port is tried again each second.
        if (!ReopenMic()) {
            idle(false);
            continue;
        }
        // What the microphone heard before START is not the user's to send, and a frame of it
        // sent at once would stay in every receiver's queue as delay for the whole talk: a talk
        // starts with audio captured after it starts.
        const unsigned now = talksEnded.load(std::memory_order_relaxed);
        if (!talking || now != talk) {
            talk = now;
            talking = true;
            DiscardMicBacklog();
        }
        // The codec the user chose; GSM for a type that names none.
        const Codec* codec = codecOf(code_type.load(std::memory_order_relaxed));
        captureAndSend(codec ? *codec : *codecOf(PT_GSM));
    }
}

void ProcessPluginMessage(const uint8_t* header, const uint8_t* payload, int length) {
    RtpHeader h = parseRtpHeader(std::span<const uint8_t, kRtpHeaderSize>(header, kRtpHeaderSize));
    if (h.version != kRtpVersion) return;
    // A synchronisation source that names no member has no port, state or statistics entry.
    if (h.ssrc >= uint32_t(kStatSenders)) return;
    const int i = int(h.ssrc);
    const bool open = audio_output_ports[std::size_t(i)] != nullptr;
    // Over its budget, or a STOP from outside its stream: the datagram is not the sender's to
    // act on and costs nothing more.
    Admission admitted = admitDatagram(admissions[std::size_t(i)], h, open, statClock());
    if (!admitted.accepted) return;
    if (open)
        frame(h, admitted.continuesStream);
    else
        init(h);
    if (h.payloadType == PT_STOP) {
        if (audio_output_ports[std::size_t(i)]) CloseOutPort(i);
        waiting[std::size_t(i)].clear();
        return;
    }
    const Codec* codec = codecOf(h.payloadType);
    const std::span<const uint8_t> bytes(payload, std::size_t(std::max(length, 0)));
    if (!codec || payloadProblem(*codec, bytes)) return;
    ALport port = roomFor(i);
    if (!port) return;
    Frame samples{};
    decodeFrame(*codec, bytes, receiving[std::size_t(i)], samples);
    if (codec->type == PT_ADPCM) adpcmstates[i] = receiving[std::size_t(i)].adpcm;
    play(i, port, samples);
}

void reset_out_port(int i) {
    CloseOutPort(i);
    waiting[std::size_t(i)].clear();
    OpenOutPort(i);
}

bool PlayWaitingFrames() {
    bool left = false;
    for (int i = 0; i < kStatSenders; ++i) {
        playWaiting(i);
        left = left || !waiting[std::size_t(i)].empty();
    }
    return left;
}
