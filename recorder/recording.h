// The recorder's pure core: reading one copied media datagram, decoding its frame, placing each
// member's frames on one time line shared by all members, mixing them, and the bytes of the
// capture file and of the index. No socket, file or clock inside: the caller hands in bytes and
// time line positions and writes out what comes back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/payload.h"
#include "lib/rtp.h"
#include "lib/wire.h"
#include "recorder/recording_index.h"

namespace recording {

constexpr std::size_t kMembers = kMaxMembers;
// How far behind the present the time line is written: a frame arriving later than this after
// its place is dropped as late.
constexpr int64_t kDelay = 2 * kRate;  // 2 s: room for a busy host's late frames
// How far ahead of its arrival a frame may be placed before its stream is placed afresh.
constexpr int64_t kAhead = kRate;  // 1 s

// What one copied datagram is.
struct Datagram {
    enum Kind {
        Audio,      // a frame of a codec's payload type (audio/payload.h) with a whole payload
        Stop,       // PT_STOP: the sender stopped talking
        Other,      // a well-formed header of another payload type: kept in the capture only
        Malformed,  // shorter than a header, not RTP version 2, a sender that is no member, a
                    // payload too short for its type, an ADPCM step index beyond the table
    } kind = Malformed;
    RtpHeader header;
    std::span<const uint8_t> payload;  // behind the header; points into the bytes read
    const Codec* codec = nullptr;      // for Audio
    const char* why = "";              // for Malformed
};
Datagram readDatagram(std::span<const uint8_t> bytes);

// An Audio datagram's frame is decoded with decodeFrame(*d.codec, d.payload, ...) of
// audio/payload.h, into a Frame.
using Frame = std::array<int16_t, kMostFrameSamples>;

// Receives the time line as it is written: each member's samples and the mix, appended in order.
// A member's track begins at position 0 of the time line, so every track and the mix line up.
class Output {
  public:
    virtual ~Output() = default;
    virtual void memberSamples(int handle, std::span<const int16_t> samples) = 0;
    virtual void mixSamples(std::span<const int16_t> samples) = 0;
};

struct Counts {
    long taken = 0, audio = 0, stops = 0, other = 0, malformed = 0, late = 0;
};

// One recording's time line. Positions are samples since the recording began. Frames of one
// member that follow each other in its sequence numbers lie side by side; a lost frame leaves a
// frame of silence; a stream that begins (first frame, after a STOP, or after its place strays
// from its arrival by more than kAhead or kDelay) starts where its first frame arrives (on the
// next whole frame of the time line), never over what the member already said.
class Timeline {
  public:
    explicit Timeline(Output& out);
    ~Timeline();

    // Continues a recording whose tracks already hold samples: member tracks (handle, length)
    // and the mix's length. Writing goes on from the longest of them; shorter ones are filled
    // with silence up to it.
    void resume(const std::vector<std::pair<int, int64_t>>& tracks, int64_t mixLength);

    // One copied datagram that arrived at position now.
    Datagram::Kind take(std::span<const uint8_t> bytes, int64_t now);
    // Writes the time line up to position upTo (normally now - kDelay), rounded down to a whole
    // frame.
    void commit(int64_t upTo);
    // Writes everything placed so far and brings every track to the same length.
    void finish();

    int64_t written() const { return committed_; }
    const std::map<int, Heard>& heard() const { return heard_; }
    Heard& member(int handle) { return heard_[handle]; }
    const Counts& counts() const { return counts_; }

  private:
    struct Track {
        bool known = false;  // has a track in the output
        int64_t length = 0;  // samples in the output
        bool streaming = false;
        uint16_t lastSeq = 0;
        int64_t lastPos = 0;          // where the frame numbered lastSeq lies
        int64_t end = 0;              // end of the latest frame placed
        std::deque<int16_t> pending;  // samples from committed_ on
        StreamState stream;           // the member's codec states
    };
    void place(Track& t, int64_t pos, std::span<const int16_t> frame);
    void open(int handle, Track& t);

    Output& out_;
    std::array<Track, kMembers> tracks_;
    int64_t committed_ = 0;
    int64_t mixLength_ = 0;
    std::map<int, Heard> heard_;
    Counts counts_;
};

// The capture: a pcap file of raw IPv4 packets, each datagram behind an IPv4 and a UDP header
// made up from its source and destination, stamped with its arrival time.
std::vector<uint8_t> pcapFileHeader();
std::vector<uint8_t> pcapRecord(int64_t microsecondsSinceEpoch, uint32_t source,
                                uint16_t sourcePort, uint32_t destination, uint16_t destinationPort,
                                std::span<const uint8_t> datagram);
// Longest datagram that fits behind the made-up headers.
constexpr std::size_t kMaxCaptured = 65535 - 28;

// Whether a datagram read in the clear looks like one a tool sends: well-formed, an audio frame
// with exactly its type's payload, a STOP with none, one of another type no longer than the
// longest frame. Of an open session the capture keeps only these.
bool plausibleDatagram(const Datagram& d);

// What the capture may write: at most what a conference can send (twenty members, ten frames a
// second each, every one the longest a tool sends and sealed, with its record's headers) in a
// second, with no more than one second's worth saved up. A record beyond it is not written.
class CaptureBudget {
  public:
    CaptureBudget();
    explicit CaptureBudget(int64_t bytesPerSecond);
    // True, spending them, when `bytes` fit at time nowMs (milliseconds of a steady clock).
    bool spend(std::size_t bytes, int64_t nowMs);
    int64_t perSecond() const { return rate_; }

  private:
    int64_t rate_;
    int64_t credit_;  // byte-milliseconds
    int64_t last_ = 0;
    bool started_ = false;
};

}  // namespace recording
