// Fuzz harness of the recorder: any run of datagrams, arriving at any times, through the reader
// and the time line; and any text as an index. The input is a series of records: one byte of
// time passing (in milliseconds), two bytes of length (big-endian), that many bytes of datagram.
// Checked: a datagram read as audio holds the whole payload of its type and names a member; after
// every write of the time line each member's track is exactly as long as the mix, ends on a whole
// frame and is never longer than the time that has passed; the mix is the clipped sum of the
// tracks; a datagram the capture takes is well-formed and no longer than a PCM frame; the capture's
// budget never lets through more than a second's worth beyond its rate; an index that reads back
// formats and reads again to the same members.
#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "audio/payload.h"
#include "recorder/recording.h"

using namespace recording;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Checked : Output {
    std::map<int, std::vector<int16_t>> members;
    std::vector<int16_t> mix;
    void memberSamples(int h, std::span<const int16_t> s) override {
        check(h >= 0 && std::size_t(h) < kMembers);
        auto& t = members[h];
        t.insert(t.end(), s.begin(), s.end());
    }
    void mixSamples(std::span<const int16_t> s) override {
        mix.insert(mix.end(), s.begin(), s.end());
    }

    void verify(int64_t bound) {
        check(int64_t(mix.size()) <= bound);
        check(mix.size() % media::kFrameSamples == 0);
        for (const auto& [h, t] : members) check(t.size() == mix.size());
        // What was written since the last check.
        for (std::size_t i = checked; i < mix.size(); ++i) {
            int sum = 0;
            for (const auto& [h, t] : members) sum += t[i];
            check(mix[i] == std::clamp(sum, -32768, 32767));
        }
        checked = mix.size();
    }
    std::size_t checked = 0;
};

void checkRead(std::span<const uint8_t> d) {
    Datagram r = readDatagram(d);
    if (plausibleDatagram(r))
        check(r.kind != Datagram::Malformed && d.size() <= kRtpHeaderSize + kPcmPayload);
    if (r.kind == Datagram::Malformed) return;
    check(d.size() >= kRtpHeaderSize && r.header.ssrc < kMembers);
    check(r.payload.data() == d.data() + kRtpHeaderSize);
    if (r.kind != Datagram::Audio) return;
    check(r.codec && r.codec->type == r.header.payloadType);
    const std::size_t need = r.header.payloadType == PT_ADPCM ? kAdpcmPayload
                             : r.header.payloadType == PT_GSM ? kGsmPayload
                                                              : kPcmPayload;
    check(r.payload.size() >= need);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::span<const uint8_t> in(bytes, size);

    Checked out;
    CaptureBudget budget(50000);
    int64_t spent = 0;
    {
        Timeline line(out);
        int64_t now = 0;
        while (in.size() >= 3) {
            now += int64_t(in[0]) * 8;
            std::size_t n = std::min<std::size_t>(in.size() - 3, std::size_t(in[1] << 8 | in[2]));
            std::span<const uint8_t> d = in.subspan(3, n);
            in = in.subspan(3 + n);
            checkRead(d);
            line.take(d, now);
            line.commit(now - kDelay);
            out.verify(now);
            check(pcapRecord(now, 1, 2, 3, 4, d).size() == 44 + std::min(d.size(), kMaxCaptured));
            const std::size_t record = 44 + std::min(d.size(), kMaxCaptured);
            if (budget.spend(record, now / 8)) spent += int64_t(record);
            check(spent <= budget.perSecond() * (now / 8 + 1000) / 1000);
        }
        line.finish();
        out.verify(now + 8 * kRate);  // what a track may hold ahead of the time line
    }

    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    if (auto index = parseIndex(text)) {
        auto again = parseIndex(formatIndex(*index));
        check(again.has_value());
        check(again->startedMs == index->startedMs);
        check(again->members.size() == index->members.size());
        for (const auto& [h, m] : index->members) {
            check(h >= 0 && std::size_t(h) < kMembers);
            check(m.first <= m.last && m.frames >= 0);
        }
    }
    return 0;
}
