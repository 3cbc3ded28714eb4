// The recorder's per-datagram pipeline: a copied datagram from this host opened under the
// session key (in a sealed session), checked against replays, kept in the capture within its
// budget, placed on the time line, and its member's address noted for the index. No socket or
// clock inside: the loop hands in the bytes, where they came from and the times.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "lib/seal.h"
#include "recorder/recording.h"

namespace recording {

// Datagrams the pipeline set aside, as the recorder's summary counts them.
struct IntakeCounts {
    long unopened = 0;    // not sealed with the session key
    long replayed = 0;    // sealed ones taken before
    long uncaptured = 0;  // of an open session, not what a tool could have sent
    long overBudget = 0;  // beyond the capture's budget
};

class Intake {
  public:
    // The address (network order) of the host of the member with handle h, 0 when not known.
    using MemberAddress = std::function<uint32_t(uint32_t handle)>;
    // Receives each record (pcapRecord) the capture is to write.
    using CaptureRecord = std::function<void(const std::vector<uint8_t>& record)>;

    // key: the session key, none in an open session. self: this host's address (network order),
    // which the capture names as every datagram's destination and a sealed datagram's sender when
    // the member's host is not known. startedMs: when the recording began (wall clock), for the
    // capture's stamps.
    Intake(const std::optional<seal::Key>& key, uint32_t self, int64_t startedMs,
           MemberAddress memberAddress, Timeline& timeline, CaptureRecord capture);

    // One datagram from this host, from (address, port), that arrived at time line position at;
    // steadyMs is a steady clock's milliseconds, for the capture's budget.
    void take(std::span<const uint8_t> datagram, uint32_t fromAddress, uint16_t fromPort,
              int64_t at, int64_t steadyMs);

    const IntakeCounts& counts() const { return counts_; }

  private:
    // The address a sealed datagram opens as sent from: the host of the member its header names
    // (this host's own for what this host's tool sent), or this host's when none is known.
    uint32_t senderOf(std::span<const uint8_t> datagram) const;

    std::optional<seal::Key> key_;
    uint32_t self_;
    int64_t startedMs_;
    MemberAddress memberAddress_;
    Timeline& timeline_;
    CaptureRecord capture_;
    CaptureBudget budget_;
    // What has been taken of each sending host's sealed datagrams, as the tools keep it.
    seal::ReplayBook taken_{kMaxMembers + 4};
    IntakeCounts counts_;
};

}  // namespace recording
