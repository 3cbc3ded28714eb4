// fakesenders: plays several members talking at once to one audio tool. Each sender has an
// address of its own (a socket bound to it) and the member handle the receiver knows it by, and
// sends one encoded 100 ms frame of a tone every 100 ms, as a real tool would; or, for tests of
// the receiver's defences, many more datagrams a second, or STOPs with sequence numbers of
// their own, in a member's name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/AL_procs.h"
#include "audio/Plugin_procs.h"
#include "lib/rtp.h"
#include "lib/wire.h"

namespace {

const char* kUsage =
    "usage: fakesenders [--count N] [--first-address A] [--first-handle H] [--to ADDRESS]\n"
    "                   [--port P] [--codec gsm|adpcm|pcm|stop] [--seconds S] [--rate R]\n"
    "                   [--random-sequence]\n"
    "Sends N streams of 100 ms frames to ADDRESS:P (default 127.0.0.1:12567) for S seconds\n"
    "(default 10). Stream k comes from address A+k (default 127.0.0.2) with handle H+k\n"
    "(default 1). Then sends PT_STOP on every stream.\n"
    "R datagrams a second per stream (default 10, a real sender's rate), spread evenly; the\n"
    "tone moves on every 100 ms whatever the rate. Codec stop sends only PT_STOP datagrams.\n"
    "With --random-sequence every datagram carries a random sequence number from 1000 to\n"
    "64000, away from those of a tool that started lately (its numbers start at 0).\n";

// One stream: a datagram socket bound to its own address, the handle written into every header it
// sends, and an ADPCM state of its own, so that each stream's encoder carries on from that
// stream's previous frame only.
struct Sender {
    int fd;
    uint32_t handle;
    AdpcmState adpcm;
};

}  // namespace

int main(int argc, char** argv) {
    int count = 1, firstHandle = 1, port = 12567;
    double seconds = 10, rate = 10;
    bool randomSequence = false;
    std::string firstAddress = "127.0.0.2", to = "127.0.0.1", codec = "gsm";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value; an option given last, without one, prints
        // the usage and exits with 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fputs(kUsage, stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        // atoi and atof give 0 for text that is not a number; a count of 0 is then refused by the
        // check below.
        if (a == "--count")
            count = std::atoi(value().c_str());
        else if (a == "--first-address")
            firstAddress = value();
        else if (a == "--first-handle")
            firstHandle = std::atoi(value().c_str());
        else if (a == "--to")
            to = value();
        else if (a == "--port")
            port = std::atoi(value().c_str());
        else if (a == "--codec")
            codec = value();
        else if (a == "--seconds")
            seconds = std::atof(value().c_str());
        else if (a == "--rate")
            rate = std::atof(value().c_str());
        else if (a == "--random-sequence")
            randomSequence = true;
        else {
            // Any other argument, --help included, ends the program: --help prints the usage to
            // stdout and exits 0, anything else to stderr with 2.
            std::fputs(kUsage, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    // Any codec name other than adpcm, pcm or stop selects GSM.
    int type = codec == "adpcm"  ? PT_ADPCM
               : codec == "pcm"  ? PT_PCM
               : codec == "stop" ? PT_STOP
                                 : PT_GSM;
    in_addr base{}, target{};
    // The !(rate > 0) form also refuses a rate that is not a number, which would pass rate <= 0.
    if (inet_pton(AF_INET, firstAddress.c_str(), &base) != 1 ||
        inet_pton(AF_INET, to.c_str(), &target) != 1 || count < 1 || count > 19 || !(rate > 0) ||
        rate > 1e6) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    gsm_init();
    std::vector<Sender> senders;
    for (int k = 0; k < count; ++k) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(ntohl(base.s_addr) + uint32_t(k));
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            std::perror("fakesenders: bind");
            return 1;
        }
        senders.push_back({fd, uint32_t(firstHandle + k), {}});
    }
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr = target;
    dest.sin_port = htons(uint16_t(port));

    std::vector<int16_t> frame(kFrameSamples);
    // Sized for the largest payload, PCM's, and used for every datagram: the payload is copied in
    // before each sendOne.
    std::vector<uint8_t> datagram(kRtpHeaderSize + kPcmPayload);
    std::mt19937 rng(12567);
    std::uniform_int_distribution<int> farSequence(1000, 64000);
    // Writes the header for the payload type, then overwrites the sequence number (bytes 2 and 3)
    // when asked, and the handle (bytes 8 to 11). The result of sendto is not looked at.
    auto sendOne = [&](Sender& s, int payloadType, int length) {
        RTPfillHeader(datagram.data(), payloadType);
        if (randomSequence) put16(&datagram[2], uint16_t(farSequence(rng)));
        put32(&datagram[8], s.handle);
        sendto(s.fd, datagram.data(), kRtpHeaderSize + std::size_t(length), 0,
               reinterpret_cast<sockaddr*>(&dest), sizeof dest);
    };
    // A stop stream sends headers only.
    const int length = type == PT_GSM     ? kGsmPayload
                       : type == PT_ADPCM ? kAdpcmPayload
                       : type == PT_PCM   ? kPcmPayload
                                          : 0;
    // Each stream's frame of the tone for the current 100 ms, encoded once per 100 ms.
    std::vector<std::vector<uint8_t>> payloads(senders.size(), std::vector<uint8_t>(kPcmPayload));
    // Frame f of each sender's tone, at 300 + 50 × handle Hz (handle 1: 350 Hz). The sample index
    // runs on across frames, so frame f carries on from frame f − 1 without a jump.
    auto encode = [&](long f) {
        for (std::size_t k = 0; k < senders.size(); ++k) {
            Sender& s = senders[k];
            for (int i = 0; i < kFrameSamples; ++i)  // a tone of its own per sender
                frame[std::size_t(i)] =
                    int16_t(8000 * std::sin(2 * M_PI * (300 + 50 * s.handle) *
                                            (f * kFrameSamples + i) / kAudioRate));
            if (type == PT_GSM) EncodeGSM(frame.data(), payloads[k].data());
            if (type == PT_ADPCM) EncodeADPCM(frame.data(), payloads[k].data(), s.adpcm);
            if (type == PT_PCM) EncodePCM(frame.data(), payloads[k].data());
        }
    };
    // Datagram n of every stream goes out n / rate seconds after the start; at high rates they
    // leave in small batches, one per millisecond.
    const auto start = std::chrono::steady_clock::now();
    // Datagrams per stream, truncated: 10 s at 10 a second gives 100.
    const long total = long(seconds * rate);
    long encoded = -1;
    for (long n = 0; n < total;) {
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // All datagrams whose time has come, at least one more on each pass, never past total. At
        // rate 1000 with 3.5 ms elapsed, long(3.5) + 1 = 4, so datagrams up to number 3 go now.
        long due = std::min(total, std::max(n + 1, long(elapsed * rate) + 1));
        for (; n < due; ++n) {
            // 100 ms per frame whatever the rate: at rate 20, datagrams 0 and 1 both carry frame
            // 0, and encode runs only when f changes.
            long f = long(double(n) * 10 / rate);
            if (f != encoded) encode(encoded = f);
            for (std::size_t k = 0; k < senders.size(); ++k) {
                std::copy_n(payloads[k].begin(), length, datagram.begin() + kRtpHeaderSize);
                sendOne(senders[k], type, length);
            }
        }
        auto next = start + std::chrono::duration<double>(double(n) / rate);
        auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        // Sleeps until the next datagram is due, but at least 1 ms, so that at high rates several
        // datagrams leave on each pass.
        std::this_thread::sleep_until(std::max(
            soon, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(next)));
    }
    long frames = total;
    // One PT_STOP per stream after the last frame; it is not in the count printed.
    for (Sender& s : senders) sendOne(s, PT_STOP, 0);
    std::printf("fakesenders: %d stream(s), %ld datagram(s) each\n", count, frames);
    // Paired with gsm_init before the senders were made.
    gsm_close();
    return 0;
}
