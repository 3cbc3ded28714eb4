// rqrecord: the recorder. Listens on UDP port 55555 of its host for the copies of media datagrams
// that the tools make while recording is on, and writes into its directory one WAV file per
// member, the mix of all members, a capture of the datagrams as they arrived and an index. A
// directory that already holds a recording is continued: the time between is silence.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "lib/application.h"
#include "lib/common.h"
#include "lib/database.h"
#include "lib/host.h"
#include "lib/multicast.h"
#include "lib/seal.h"
#include "recorder/recording.h"
#include "common/stop_signal.h"

namespace fs = std::filesystem;
using namespace recording;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* kUsage =
    "usage: rqrecord DIR\n"
    "       rqrecord --help | --version\n"
    "\n"
    "Records the conference this host takes part in while the tools' recorder feed is on\n"
    "(korva --record DIR, or 'record on' on korva's standard input, switches it on and starts\n"
    "rqrecord). Takes the datagrams the tools of this host copy to UDP port 55555 and writes\n"
    "into DIR (made when missing):\n"
    "  memberH.wav   what the member with handle H said, 8000 Hz mono, silence where it was\n"
    "                quiet: every file begins when the recording began\n"
    "  mix.wav       all members together, as a listener heard them\n"
    "  capture.pcap  the datagrams as they arrived (tshark -r capture.pcap -d "
    "udp.port==55555,rtp)\n"
    "  index.txt     when the recording began; per member the address it had when first heard,\n"
    "                and when it was heard\n"
    "A directory that holds a recording already is continued, the time between being silence.\n"
    "In a sealed session (ZEF_KEY_FILE names the session key's file) the datagrams are opened\n"
    "with the key; the capture keeps them as they arrived, sealed. The capture takes only what\n"
    "a tool could have sent (in a sealed session, what opens) and no more in a second than\n"
    "twenty members send.\n"
    "Files are brought up to date every second. SIGINT or SIGTERM ends the recording.\n";

const char* kVersion = "rqrecord (rqconf) " RQ_VERSION "\n";

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Opens a file of the recording only when it is a regular file, and never through a symbolic
// link: the directory may be one that others can write to. -1 otherwise.
int openRegular(const fs::path& p, int flags) {
    const int fd = ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The text of a small file (the index), at most limit bytes of it; empty when it cannot be read.
std::string readFile(const fs::path& p, std::size_t limit = 1 << 20) {
    const int fd = openRegular(p, O_RDONLY);
    if (fd < 0) return {};
    std::string text;
    char chunk[4096];
    ssize_t n;
    while (text.size() < limit && (n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, std::size_t(n));
    ::close(fd);
    return text.substr(0, limit);
}

// The WAV files of the recording.
class Files : public Output {
  public:
    explicit Files(fs::path dir) : dir_(std::move(dir)) {}

    // Opens the files a recording in the directory already has; false when one of them cannot
    // be continued.
    bool openExisting(std::vector<std::pair<int, int64_t>>& tracks, int64_t& mixLength) {
        mix_ = std::make_unique<WavAppender>((dir_ / "mix.wav").string(), kRate);
        if (!mix_->ok()) return refuse("mix.wav", mix_->error());
        mixLength = mix_->samples();
        for (std::size_t h = 0; h < kMembers; ++h) {
            fs::path p = path(int(h));
            if (!fs::exists(p)) continue;
            auto& w = members_[int(h)];
            w = std::make_unique<WavAppender>(p.string(), kRate);
            if (!w->ok()) return refuse(p.filename().string(), w->error());
            tracks.emplace_back(int(h), w->samples());
        }
        return true;
    }

    void memberSamples(int handle, std::span<const int16_t> samples) override {
        auto& w = members_[handle];
        if (!w) {
            w = std::make_unique<WavAppender>(path(handle).string(), kRate);
            if (!w->ok()) std::fprintf(stderr, "rqrecord: cannot write %s\n", path(handle).c_str());
        }
        if (w->ok()) w->append(samples.data(), samples.size());
    }
    void mixSamples(std::span<const int16_t> samples) override {
        if (mix_->ok()) mix_->append(samples.data(), samples.size());
    }
    void sync() {
        mix_->sync();
        for (auto& [h, w] : members_)
            if (w->ok()) w->sync();
    }

  private:
    fs::path path(int handle) const { return dir_ / ("member" + std::to_string(handle) + ".wav"); }
    static bool refuse(const std::string& name, const std::string& why) {
        std::fprintf(stderr, "rqrecord: cannot continue %s: %s\n", name.c_str(),
                     why.empty() ? "it cannot be opened" : why.c_str());
        return false;
    }
    fs::path dir_;
    std::unique_ptr<WavAppender> mix_;
    std::map<int, std::unique_ptr<WavAppender>> members_;
};

// The capture file; records are written out at every flush.
class Capture {
  public:
    bool open(const fs::path& p) {
        const int fd = openRegular(p, O_RDWR | O_CREAT | O_APPEND);
        if (fd < 0) return false;
        // A file that does not begin as ours is begun afresh.
        const std::vector<uint8_t> head = pcapFileHeader();
        std::vector<uint8_t> first(head.size());
        const bool continuing =
            pread(fd, first.data(), first.size(), 0) == ssize_t(first.size()) && first == head;
        if ((!continuing && ftruncate(fd, 0) != 0) || !(file_ = fdopen(fd, "ab"))) {
            ::close(fd);
            return false;
        }
        if (!continuing) std::fwrite(head.data(), 1, head.size(), file_);
        std::fflush(file_);
        return true;
    }
    ~Capture() {
        if (file_) std::fclose(file_);
    }
    void add(const std::vector<uint8_t>& record) {
        if (file_) std::fwrite(record.data(), 1, record.size(), file_);
    }
    void flush() {
        if (file_) std::fflush(file_);
    }

  private:
    std::FILE* file_ = nullptr;
};

// Whether a datagram's source is this host: loopback, or one of its interfaces' addresses (looked
// up again at most once a second).
class OwnHost {
  public:
    bool holds(uint32_t address) {
        if ((ntohl(address) >> 24) == 127) return true;
        auto now = Clock::now();
        if (now - checked_ > 1s) {
            known_.clear();
            checked_ = now;
        }
        auto [it, fresh] = known_.try_emplace(address, false);
        if (fresh) it->second = isOwnAddress(address);
        return it->second;
    }

  private:
    std::map<uint32_t, bool> known_;
    Clock::time_point checked_{};
};

// Written beside the index and renamed over it: a reader sees the old index or the new one. The
// file beside it is made afresh, never opened through a link somebody left there.
void writeIndex(const fs::path& dir, const Index& index) {
    const fs::path tmp = dir / "index.txt.new";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        const std::string text = formatIndex(index);
        const ssize_t n = write(fd, text.data(), text.size());
        if (n != ssize_t(text.size())) error = n < 0 ? errno : EIO;
        ::close(fd);
        if (!error && std::rename(tmp.c_str(), (dir / "index.txt").c_str()) != 0) error = errno;
    }
    static bool said = false;  // once a recording, not every second
    if (error && !said)
        std::fprintf(stderr, "rqrecord: cannot write %s: %s\n", (dir / "index.txt").c_str(),
                     std::strerror(error));
    said = said || error;
}

int record(const fs::path& dir) {
    const std::optional<seal::Key>& key = seal::processKey("rqrecord: ");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) {
        std::fprintf(stderr, "rqrecord: cannot make the directory %s\n", dir.c_str());
        return 1;
    }
    // A recording already there is continued on its own time line.
    Index index;
    index.startedMs = wallMs();
    bool continuing = false;
    if (fs::exists(dir / "index.txt")) {
        if (auto earlier = parseIndex(readFile(dir / "index.txt"))) {
            index = *earlier;
            continuing = true;
        } else {
            std::fprintf(stderr, "rqrecord: %s/index.txt is not a recording's index\n",
                         dir.c_str());
            return 1;
        }
    }
    Files files(dir);
    std::vector<std::pair<int, int64_t>> tracks;
    int64_t mixLength = 0;
    if (!files.openExisting(tracks, mixLength)) return 1;
    Timeline timeline(files);
    timeline.resume(tracks, mixLength);
    for (const auto& [h, heard] : index.members) timeline.member(h) = heard;
    Capture capture;
    if (!capture.open(dir / "capture.pcap")) {
        std::fprintf(stderr, "rqrecord: cannot write %s/capture.pcap\n", dir.c_str());
        return 1;
    }

    // The feed's port. Attached to the engine as a tool, the recorder also learns the members'
    // addresses; without an engine it records all the same. It sends nothing, so it takes no
    // part in the session's multicast group (the library's default would join it on the feed's
    // port, say so on the terminal, and end the recorder on a host without a multicast route).
    multicast = 0;
    ZefApp* app = zefAppAttach(kRecorderPort);
    int feed = -1;
    if (app) {
        zefAppAddCallback(app, APP_CB_QUIT, AppNotice([] {}));  // a new session: record on
        feed = app->dataSocket;
    } else {
        feed = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = ipv4Address(htonl(INADDR_ANY), kRecorderPort);
        if (feed < 0 || bind(feed, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            std::fprintf(stderr, "rqrecord: cannot listen on UDP port %d: %s\n", kRecorderPort,
                         std::strerror(errno));
            return 1;
        }
    }
    fcntl(feed, F_SETFL, fcntl(feed, F_GETFL) | O_NONBLOCK);
    int size = 4 << 20;
    setsockopt(feed, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    std::printf("rqrecord: %s %s (UDP port %d)\n",
                continuing ? "continuing the recording in" : "recording into",
                fs::absolute(dir).c_str(), kRecorderPort);
    std::fflush(stdout);

    // Time line positions come from the wall clock since the recording began, advanced by the
    // steady clock while this process runs.
    const int64_t runWall = wallMs();
    const Clock::time_point runStart = Clock::now();
    auto now = [&] {
        int64_t ms =
            runWall - index.startedMs +
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - runStart).count();
        return std::max<int64_t>(ms, 0) * (kRate / 1000);
    };
    const uint32_t self = ownHostAddress();
    OwnHost own;
    long foreign = 0, unopened = 0, replayed = 0, uncaptured = 0, overBudget = 0;
    CaptureBudget budget;
    // What has been taken of each sending host's sealed datagrams, as the tools keep it.
    seal::ReplayBook taken{kMaxMembers + 4};
    auto memberAddress = [&](uint32_t h) -> uint32_t {
        return app && app->active[h].load() ? app->members[h].hostAddress : 0;
    };
    // A sealed datagram opens only as sent from the address it was sealed for: the address the
    // engine gave for the member its header names (this host's own for what this host's tool
    // sent), or this host's when the engine has given none.
    auto senderOf = [&](std::span<const uint8_t> d) -> uint32_t {
        const uint32_t h = d.size() >= kRtpHeaderSize ? get32(&d[8]) : uint32_t(kMaxMembers);
        const uint32_t known = h < uint32_t(kMaxMembers) ? memberAddress(h) : 0;
        return known ? known : self;
    };
    auto steadyMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   Clock::now().time_since_epoch())
            .count();
    };
    std::vector<uint8_t> buffer(65536);
    auto lastFlush = Clock::now();
    auto update = [&](bool all) {
        if (all)
            timeline.finish();
        else
            timeline.commit(now() - kDelay);
        files.sync();
        capture.flush();
        index.members = timeline.heard();
        writeIndex(dir, index);
    };
    update(false);

    while (!stopRequested) {
        fd_set set;
        FD_ZERO(&set);
        int engine = -1;
        if (app && !app->engineLost) engine = zefAppGetFD(app, set);
        pollfd p[3] = {{stopPipe[0], POLLIN, 0}, {feed, POLLIN, 0}, {engine, POLLIN, 0}};
        poll(p, 3, 100);
        if (p[0].revents) break;
        if (p[2].revents) {
            FD_ZERO(&set);
            FD_SET(engine, &set);
            zefAppProcessIncoming(app, set);
        }
        // What has come, a bounded batch at a time.
        for (int k = 0; k < 512; ++k) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(feed, buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            if (from.sin_family != AF_INET || !own.holds(from.sin_addr.s_addr)) {
                ++foreign;
                continue;
            }
            std::span<const uint8_t> d(buffer.data(),
                                       std::min<std::size_t>(std::size_t(n), buffer.size()));
            const int64_t at = now();
            // In a sealed session a datagram that does not open under the session key is
            // nobody's voice.
            std::optional<std::vector<uint8_t>> opened;
            if (key && !(opened = seal::openDatagram(*key, d, kRtpHeaderSize, senderOf(d)))) {
                ++unopened;
                continue;
            }
            const std::span<const uint8_t> clear = opened ? std::span<const uint8_t>(*opened) : d;
            const Datagram read = readDatagram(clear);
            const uint32_t h = read.header.ssrc;
            // A sealed datagram opens as often as it is sent: one taken before is not again.
            if (opened && read.kind != Datagram::Malformed &&
                !taken.fresh(senderOf(d), read.header.timestamp, read.header.sequenceNumber)) {
                ++replayed;
                continue;
            }
            // The capture keeps what opened, or of an open session what a tool could have sent,
            // within its budget.
            const std::size_t record = 44 + std::min(d.size(), kMaxCaptured);
            if (!opened && !plausibleDatagram(read))
                ++uncaptured;
            else if (!budget.spend(record, steadyMs()))
                ++overBudget;
            else
                capture.add(pcapRecord((index.startedMs * 8 + at) * 125, from.sin_addr.s_addr,
                                       ntohs(from.sin_port), self, kRecorderPort, d));
            timeline.take(clear, at);
            // The index gives a member the address it had when it was first heard.
            if (read.kind != Datagram::Malformed && !timeline.member(int(h)).address)
                timeline.member(int(h)).address = memberAddress(h);
        }
        if (Clock::now() - lastFlush >= 1s) {
            update(false);
            lastFlush = Clock::now();
        } else {
            timeline.commit(now() - kDelay);
        }
    }
    update(true);
    if (app) zefAppDettach(app);
    std::size_t heard = 0;
    for (const auto& [h, m] : index.members) heard += m.frames > 0;
    const Counts& c = timeline.counts();
    std::printf(
        "rqrecord: recording in %s now %s long, %zu member%s heard (%ld datagrams, %ld "
        "malformed, %ld late, %ld from other hosts, %ld not sealed with the session key, %ld "
        "taken before; %ld not captured as no tool's, %ld beyond the capture's budget)\n",
        fs::absolute(dir).c_str(), describeDuration(timeline.written()).c_str(), heard,
        heard == 1 ? "" : "s", c.taken, c.malformed, c.late, foreign, unopened, replayed,
        uncaptured, overBudget);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(kVersion, stdout);
        return 0;
    }
    // A command line not understood is named in one line, with where to read more.
    std::string problem;
    if (argc < 2)
        problem = "the directory to record into is missing";
    else if (argc > 2)
        problem = std::string("one directory only: ") + argv[2] + " is one too many";
    else if (argv[1][0] == '-')
        problem = std::string("unknown option ") + argv[1];
    else if (argv[1][0] == '\0')
        problem = "the directory to record into is empty";
    if (!problem.empty()) {
        std::fprintf(stderr, "rqrecord: %s\nTry 'rqrecord --help' for more.\n", problem.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return record(argv[1]);
}
