// The recorder's per-datagram pipeline: open, replay check, capture, time line.
#include "recorder/intake.h"

#include <algorithm>

#include "lib/database.h"

namespace recording {

Intake::Intake(const std::optional<seal::Key>& key, uint32_t self, int64_t startedMs,
               MemberAddress memberAddress, Timeline& timeline, CaptureRecord capture)
    : key_(key),
      self_(self),
      startedMs_(startedMs),
      memberAddress_(std::move(memberAddress)),
      timeline_(timeline),
      capture_(std::move(capture)) {}

uint32_t Intake::senderOf(std::span<const uint8_t> d) const {
    const uint32_t h = d.size() >= kRtpHeaderSize ? get32(&d[8]) : uint32_t(kMaxMembers);
    const uint32_t known = h < uint32_t(kMaxMembers) ? memberAddress_(h) : 0;
    return known ? known : self_;
}

void Intake::take(std::span<const uint8_t> d, uint32_t fromAddress, uint16_t fromPort, int64_t at,
                  int64_t steadyMs) {
    // In a sealed session a datagram that does not open under the session key is nobody's
    // voice.
    std::optional<std::vector<uint8_t>> opened;
    if (key_ && !(opened = seal::openDatagram(*key_, d, kRtpHeaderSize, senderOf(d)))) {
        ++counts_.unopened;
        return;
    }
    const std::span<const uint8_t> clear = opened ? std::span<const uint8_t>(*opened) : d;
    const Datagram read = readDatagram(clear);
    const uint32_t h = read.header.ssrc;
    // A sealed datagram opens as often as it is sent: one taken before is not again.
    if (opened && read.kind != Datagram::Malformed &&
        !taken_.fresh(senderOf(d), read.header.timestamp, read.header.sequenceNumber)) {
        ++counts_.replayed;
        return;
    }
    // The capture keeps what opened, or of an open session what a tool could have sent, within
    // its budget.
    const std::size_t record = 44 + std::min(d.size(), kMaxCaptured);
    if (!opened && !plausibleDatagram(read))
        ++counts_.uncaptured;
    else if (!budget_.spend(record, steadyMs))
        ++counts_.overBudget;
    else
        capture_(pcapRecord((startedMs_ * 8 + at) * 125, fromAddress, fromPort, self_,
                            kRecorderPort, d));
    timeline_.take(clear, at);
    // The index gives a member the address it had when it was first heard.
    if (read.kind != Datagram::Malformed && !timeline_.member(int(h)).address)
        timeline_.member(int(h)).address = memberAddress_(h);
}

}  // namespace recording
