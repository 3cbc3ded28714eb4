// The recorder's pure core: copied datagrams read, decoded and placed on one time line.
#include "recorder/recording.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "lib/seal.h"

namespace recording {

// The time line runs at the codecs' rate: a codec at another rate would need its frames
// resampled before they are placed.
static_assert(allCodecsAt(kRate));

namespace {

// Pending samples a track may hold beyond what is written: the delay, the lead and a margin.
constexpr int64_t kMostPending = 8 * kRate;
// The time line is handed out in pieces of at most this many samples.
constexpr int64_t kPiece = kRate;

// Frames lie on a grid of whole frames from the beginning of the time line, and the time line is
// written up to grid lines only: a file cut off anywhere (a recorder killed) ends with whole
// frames, and a recording continued after it goes on with whole frames.
int64_t onGrid(int64_t pos) {
    // Rounds up to the next grid line and leaves one already on it: were a frame 160 samples, 161
    // would become 320 while 320 stays 320.
    return (pos + media::kFrameSamples - 1) / media::kFrameSamples * media::kFrameSamples;
}

// The returned Datagram keeps its default kind Malformed, so only the reason is set; header and
// payload stay empty.
Datagram malformed(const char* why) {
    Datagram d;
    d.why = why;
    return d;
}

// The pcap file's own fields are little-endian like its magic number, while the made-up IPv4 and
// UDP headers use network order through putBe16.
void putLe16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void putLe32(std::vector<uint8_t>& b, uint32_t v) {
    putLe16(b, uint16_t(v));
    putLe16(b, uint16_t(v >> 16));
}
void putBe16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
// Copies the four bytes as they lie in memory, so an address already in network order is written
// unswapped.
void putAddress(std::vector<uint8_t>& b, uint32_t networkOrder) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&networkOrder);
    b.insert(b.end(), bytes, bytes + 4);
}

}  // namespace

// The payload points into bytes, so bytes must outlive the Datagram.
Datagram readDatagram(std::span<const uint8_t> bytes) {
    if (bytes.size() < kRtpHeaderSize) return malformed("shorter than an RTP header");
    Datagram d;
    d.header = parseRtpHeader(bytes.first<kRtpHeaderSize>());
    d.payload = bytes.subspan(kRtpHeaderSize);
    if (d.header.version != kRtpVersion) return malformed("not RTP version 2");
    // The SSRC serves as the member's handle and take() indexes tracks_ with it; this bound keeps
    // that index in range.
    if (d.header.ssrc >= kMembers) return malformed("its sender is no member's handle");
    if (d.header.payloadType == PT_STOP) {
        d.kind = Datagram::Stop;
    } else if (const Codec* codec = codecOf(d.header.payloadType)) {
        if (const char* problem = payloadProblem(*codec, d.payload)) return malformed(problem);
        d.kind = Datagram::Audio;
        d.codec = codec;
    } else {
        // An unknown payload type is not malformed: its header passed every check, so it is still
        // counted and may be captured.
        d.kind = Datagram::Other;
    }
    return d;
}

Timeline::Timeline(Output& out) : out_(out) {}
Timeline::~Timeline() = default;

// committed_ becomes the longest of the mix and the in-range tracks, rounded up to the grid: with
// 160-sample frames, a mix of 1000 and a track of 1200 give 1280, so the mix gets 280 samples of
// silence and the track 80.
void Timeline::resume(const std::vector<std::pair<int, int64_t>>& tracks, int64_t mixLength) {
    committed_ = std::max(committed_, mixLength);
    for (const auto& [handle, length] : tracks)
        if (handle >= 0 && std::size_t(handle) < kMembers)
            committed_ = std::max(committed_, length);
    committed_ = onGrid(committed_);
    std::vector<int16_t> silence(std::size_t(kPiece), 0);
    // Writes silence from `from` up to committed_ in pieces of at most kPiece; nothing when `from`
    // is already there.
    auto pad = [&](int64_t from, auto write) {
        for (int64_t at = from; at < committed_; at += kPiece)
            write(std::span<const int16_t>(silence).first(
                std::size_t(std::min(kPiece, committed_ - at))));
    };
    pad(mixLength, [&](auto s) { out_.mixSamples(s); });
    mixLength_ = committed_;
    for (const auto& track : tracks) {
        const int handle = track.first;
        if (handle < 0 || std::size_t(handle) >= kMembers) continue;
        Track& t = tracks_[std::size_t(handle)];
        // Only a handle's first entry is padded; a repeated handle is skipped.
        if (t.known) continue;
        t.known = true;
        pad(track.second, [&](auto s) { out_.memberSamples(handle, s); });
        // Setting end to committed_ keeps a member's next fresh stream from starting before what
        // is already written.
        t.length = committed_;
        t.end = committed_;
    }
}

// A member first heard mid-recording gets silence from position 0 up to committed_, so its file
// lines up with the mix before commit appends to it.
void Timeline::open(int handle, Track& t) {
    t.known = true;
    std::vector<int16_t> silence(std::size_t(kPiece), 0);
    for (int64_t at = 0; at < committed_; at += kPiece)
        out_.memberSamples(handle, std::span<const int16_t>(silence).first(
                                       std::size_t(std::min(kPiece, committed_ - at))));
    t.length = committed_;
}

// Offsets count from committed_: a frame before it, or one reaching beyond kMostPending, is
// counted late and dropped. Growing pending fills gaps with zeros, so a lost frame stays silence,
// and an overlapping frame overwrites. With committed_ 8000, a 160-sample frame at 8320 has offset
// 320 and pending grows to 480.
void Timeline::place(Track& t, int64_t pos, std::span<const int16_t> frame) {
    const int64_t offset = pos - committed_;
    const int64_t length = int64_t(frame.size());
    if (offset < 0 || offset + length > kMostPending) {
        ++counts_.late;
        return;
    }
    if (int64_t(t.pending.size()) < offset + length) t.pending.resize(std::size_t(offset + length));
    std::copy(frame.begin(), frame.end(), t.pending.begin() + offset);
    t.end = std::max(t.end, pos + length);
}

Datagram::Kind Timeline::take(std::span<const uint8_t> bytes, int64_t now) {
    ++counts_.taken;
    Datagram d = readDatagram(bytes);
    if (d.kind == Datagram::Malformed) {
        ++counts_.malformed;
        return d.kind;
    }
    const int handle = int(d.header.ssrc);
    Track& t = tracks_[std::size_t(handle)];
    Heard& h = heard_[handle];
    // first is set by a datagram of any kind, Stop and Other included; last never moves back.
    if (h.first < 0) h.first = now;
    h.last = std::max(h.last, now);
    if (d.kind == Datagram::Stop) {
        ++counts_.stops;
        // The next audio frame then starts a fresh stream.
        t.streaming = false;
        return d.kind;
    }
    if (d.kind == Datagram::Other) {
        ++counts_.other;
        return d.kind;
    }
    ++counts_.audio;
    ++h.frames;
    const uint16_t seq = d.header.sequenceNumber;
    int64_t pos = 0;
    bool fresh = !t.streaming;
    if (!fresh) {
        // The 16-bit difference is read as signed so wraparound works: lastSeq 65535 and seq 0
        // give step 1, and a repeated or older frame gives zero or less.
        const int step = int16_t(uint16_t(seq - t.lastSeq));
        pos = t.lastPos + int64_t(step) * d.codec->frameSamples;
        // Re-anchored when the computed place runs too far ahead of arrival, or when even a
        // forward step lands before what is written.
        if (pos > now + kAhead || (step > 0 && pos < committed_)) {
            fresh = true;  // the stream strayed from its arrivals: placed afresh
        } else if (pos < committed_) {
            ++counts_.late;
            return d.kind;
        } else if (step > 0) {
            t.lastSeq = seq;
            t.lastPos = pos;
        }
    }
    if (fresh) {
        // The latest of arrival, the member's last frame end and committed_, rounded up to the
        // grid, so a new stream never overwrites what the member said nor lands in written time.
        pos = onGrid(std::max({now, t.end, committed_}));
        t.streaming = true;
        t.lastSeq = seq;
        t.lastPos = pos;
    }
    // Must come before place so the member's silence up to committed_ is written before its
    // pending samples.
    if (!t.known) open(handle, t);
    Frame frame;
    // The member's codec state t.stream carries from frame to frame.
    place(t, pos, decodeFrame(*d.codec, d.payload, t.stream, frame));
    return d.kind;
}

// Each piece takes up to n pending samples from every known track, zero-fills the rest, writes the
// member's samples, then sums into 32-bit values clamped for the mix: two tracks at 20000 make
// 40000, written as 32767. Members with no track add nothing and get no file.
void Timeline::commit(int64_t upTo) {
    upTo = upTo / media::kFrameSamples * media::kFrameSamples;
    std::vector<int32_t> mix;
    std::vector<int16_t> piece;
    while (committed_ < upTo) {
        const std::size_t n = std::size_t(std::min(kPiece, upTo - committed_));
        mix.assign(n, 0);
        for (std::size_t handle = 0; handle < kMembers; ++handle) {
            Track& t = tracks_[handle];
            if (!t.known) continue;
            piece.assign(n, 0);
            const std::size_t have = std::min(n, t.pending.size());
            std::copy_n(t.pending.begin(), have, piece.begin());
            t.pending.erase(t.pending.begin(), t.pending.begin() + long(have));
            for (std::size_t i = 0; i < n; ++i) mix[i] += piece[i];
            out_.memberSamples(int(handle), piece);
            t.length += int64_t(n);
        }
        piece.resize(n);
        for (std::size_t i = 0; i < n; ++i) piece[i] = int16_t(std::clamp(mix[i], -32768, 32767));
        out_.mixSamples(piece);
        mixLength_ += int64_t(n);
        committed_ += int64_t(n);
    }
}

// Extends to committed_ plus the longest pending of any known track; commit then rounds that down
// to a whole frame.
void Timeline::finish() {
    int64_t end = committed_;
    for (const Track& t : tracks_)
        if (t.known) end = std::max(end, committed_ + int64_t(t.pending.size()));
    commit(end);
}

bool plausibleDatagram(const Datagram& d) {
    const std::size_t n = d.payload.size();
    switch (d.kind) {
        case Datagram::Audio:
            return n == std::size_t(d.codec->payloadBytes);
        case Datagram::Stop:
            return n == 0;
        case Datagram::Other:
            return n <= std::size_t(kLongestPayload);
        default:
            // Malformed datagrams land here and are never plausible.
            return false;
    }
}

namespace {
// A record of the longest datagram a tool sends: the record's and the made-up headers, the RTP
// header, the longest payload and what sealing adds.
constexpr int64_t kLongestRecord =
    16 + 28 + int64_t(kRtpHeaderSize) + kLongestPayload + int64_t(seal::kOverhead);
// Ten records a second per member, each the longest record.
constexpr int64_t kCaptureBytesPerSecond = int64_t(kMembers) * 10 * kLongestRecord;
}  // namespace

CaptureBudget::CaptureBudget() : CaptureBudget(kCaptureBytesPerSecond) {}
// A negative rate becomes zero, under which only zero-byte records are spent; credit starts full
// at one second's worth.
CaptureBudget::CaptureBudget(int64_t bytesPerSecond)
    : rate_(std::max<int64_t>(bytesPerSecond, 0)), credit_(rate_ * 1000) {}

// Credit is in byte-milliseconds: elapsed milliseconds times rate refill it, capped at one
// second's worth, and a clock that goes back refills nothing and leaves last_ in place. At 1000
// bytes a second a 200-byte record costs 200000, which 200 ms regain.
bool CaptureBudget::spend(std::size_t bytes, int64_t nowMs) {
    if (started_ && nowMs > last_)
        credit_ = std::min(rate_ * 1000, credit_ + (nowMs - last_) * rate_);
    if (!started_ || nowMs > last_) last_ = nowMs;
    started_ = true;
    // 44 is the 16-byte record header and the 28 bytes of IPv4 and UDP header, so a cost never
    // exceeds the longest record.
    const int64_t cost = int64_t(std::min<std::size_t>(bytes, kMaxCaptured + 44)) * 1000;
    if (cost > credit_) return false;
    credit_ -= cost;
    return true;
}

std::vector<uint8_t> pcapFileHeader() {
    std::vector<uint8_t> b;
    putLe32(b, 0xA1B2C3D4);  // microsecond stamps, written little-endian
    putLe16(b, 2);
    putLe16(b, 4);
    putLe32(b, 0);      // time zone
    putLe32(b, 0);      // accuracy
    putLe32(b, 65535);  // longest packet
    putLe32(b, 101);    // raw IPv4
    return b;
}

// Truncating to kMaxCaptured keeps the IPv4 total length, 28 plus the datagram, within 16 bits;
// negative times become zero, and captured and original lengths are equal.
std::vector<uint8_t> pcapRecord(int64_t microsecondsSinceEpoch, uint32_t source,
                                uint16_t sourcePort, uint32_t destination, uint16_t destinationPort,
                                std::span<const uint8_t> datagram) {
    datagram = datagram.first(std::min(datagram.size(), kMaxCaptured));
    const std::size_t packet = 28 + datagram.size();
    std::vector<uint8_t> b;
    b.reserve(16 + packet);
    const int64_t us = std::max<int64_t>(microsecondsSinceEpoch, 0);
    putLe32(b, uint32_t(us / 1000000));
    putLe32(b, uint32_t(us % 1000000));
    putLe32(b, uint32_t(packet));
    putLe32(b, uint32_t(packet));
    const std::size_t ip = b.size();
    b.push_back(0x45);  // IPv4, 20-byte header
    b.push_back(0);
    putBe16(b, uint16_t(packet));
    putBe16(b, 0);       // identification
    putBe16(b, 0x4000);  // don't fragment
    b.push_back(64);     // time to live
    b.push_back(17);     // UDP
    putBe16(b, 0);       // checksum, below
    putAddress(b, source);
    putAddress(b, destination);
    uint32_t sum = 0;
    // Ones'-complement sum of the ten 16-bit header words with the checksum field still zero,
    // carries folded back in, then complemented into bytes 10 and 11.
    for (std::size_t i = ip; i < ip + 20; i += 2) sum += uint32_t(b[i] << 8 | b[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    b[ip + 10] = uint8_t(~sum >> 8);
    b[ip + 11] = uint8_t(~sum);
    putBe16(b, sourcePort);
    putBe16(b, destinationPort);
    // UDP length counts its 8-byte header plus the datagram.
    putBe16(b, uint16_t(8 + datagram.size()));
    putBe16(b, 0);  // no UDP checksum
    b.insert(b.end(), datagram.begin(), datagram.end());
    return b;
}

}  // namespace recording
