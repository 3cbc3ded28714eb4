// rqrecord: the recorder. Listens on UDP port 55555 of its host for the copies of media datagrams
// that the tools make while recording is on, and writes into its directory one WAV file per
// member, the mix of all members, a capture of the datagrams as they arrived and an index. A
// directory that already holds a recording is continued: the time between is silence.
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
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
#include "common/result.h"
#include "common/stop_signal.h"
#include "lib/application.h"
#include "lib/common.h"
#include "lib/database.h"
#include "lib/host.h"
#include "lib/multicast.h"
#include "lib/seal.h"
#include "recorder/intake.h"
#include "recorder/recording.h"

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

    // Opens the files a recording in the directory already has; fails when one of them cannot
    // be continued.
    Result<void> openExisting(std::vector<std::pair<int, int64_t>>& tracks, int64_t& mixLength) {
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
        return {};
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
    static Failure refuse(const std::string& name, const std::string& why) {
        return failure("cannot continue " + name + ": " +
                       (why.empty() ? "it cannot be opened" : why));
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

// Says why the recording cannot begin; the status rqrecord then ends with.
int refuse(const std::string& reason) {
    std::fprintf(stderr, "rqrecord: %s\n", reason.c_str());
    return 1;
}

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

// A recording's outputs: the index, the WAV files, the time line written into them and the
// capture.
struct Recording {
    explicit Recording(const fs::path& d) : dir(d), files(d) {}
    fs::path dir;
    Index index;
    bool continuing = false;  // the directory held a recording already
    Files files;
    Timeline timeline{files};
    Capture capture;
};

// Opens the outputs in dir (made when missing); a recording already there is continued on its own
// time line.
Result<std::unique_ptr<Recording>> openRecording(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) return failure("cannot make the directory " + dir.string());
    auto r = std::make_unique<Recording>(dir);
    r->index.startedMs = wallMs();
    if (fs::exists(dir / "index.txt")) {
        auto earlier = parseIndex(readFile(dir / "index.txt"));
        if (!earlier) return failure(dir.string() + "/index.txt is not a recording's index");
        r->index = *earlier;
        r->continuing = true;
    }
    std::vector<std::pair<int, int64_t>> tracks;
    int64_t mixLength = 0;
    if (auto opened = r->files.openExisting(tracks, mixLength); !opened)
        return failure(opened.reason());
    r->timeline.resume(tracks, mixLength);
    for (const auto& [h, heard] : r->index.members) r->timeline.member(h) = heard;
    if (!r->capture.open(dir / "capture.pcap"))
        return failure("cannot write " + dir.string() + "/capture.pcap");
    return r;
}

// Where the copied datagrams come from. Attached to the engine as a tool, the recorder also
// learns the members' addresses; without an engine it records all the same, on a socket of its
// own.
struct Feed {
    ZefApp* app = nullptr;
    int socket = -1;
    // The address of the host of the member with handle h, as the engine gave it; 0 when not
    // known.
    uint32_t memberAddress(uint32_t h) const {
        return app && app->active[h].load() ? app->members[h].hostAddress : 0;
    }
};

Result<Feed> openFeed() {
    // The recorder sends nothing, so it takes no part in the session's multicast group (the
    // library's default would join it on the feed's port, say so on the terminal, and end the
    // recorder on a host without a multicast route).
    multicast = 0;
    Feed feed;
    feed.app = zefAppAttach(kRecorderPort);
    if (feed.app) {
        zefAppAddCallback(feed.app, APP_CB_QUIT, AppNotice([] {}));  // a new session: record on
        feed.socket = feed.app->dataSocket;
    } else {
        feed.socket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = ipv4Address(htonl(INADDR_ANY), kRecorderPort);
        if (feed.socket < 0 ||
            bind(feed.socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
            return failure("cannot listen on UDP port " + std::to_string(kRecorderPort) + ": " +
                           std::strerror(errno));
    }
    fcntl(feed.socket, F_SETFL, fcntl(feed.socket, F_GETFL) | O_NONBLOCK);
    int size = 4 << 20;
    setsockopt(feed.socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return feed;
}

// Time line positions come from the wall clock since the recording began, advanced by the steady
// clock while this process runs.
class TimelineClock {
  public:
    explicit TimelineClock(int64_t startedMs)
        : sinceStart_(wallMs() - startedMs), runStart_(Clock::now()) {}
    int64_t now() const {
        const int64_t ms =
            sinceStart_ +
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - runStart_).count();
        return std::max<int64_t>(ms, 0) * (kRate / 1000);
    }

  private:
    int64_t sinceStart_;
    Clock::time_point runStart_;
};

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// Brings the files up to date: the time line written up to upTo (all of it when none), the WAV
// files and the capture flushed, the index written afresh.
void bringUpToDate(Recording& r, std::optional<int64_t> upTo) {
    if (upTo)
        r.timeline.commit(*upTo);
    else
        r.timeline.finish();
    r.files.sync();
    r.capture.flush();
    r.index.members = r.timeline.heard();
    writeIndex(r.dir, r.index);
}

// Records until SIGINT or SIGTERM: waits for the feed, the engine and the stop pipe together, takes
// what has come in bounded batches, and brings the files up to date every second. Returns the
// datagrams that came from other hosts.
long recordUntilStopped(Recording& r, Feed& feed, Intake& intake, const TimelineClock& clock) {
    OwnHost own;
    long foreign = 0;
    std::vector<uint8_t> buffer(65536);
    auto lastFlush = Clock::now();
    bringUpToDate(r, clock.now() - kDelay);
    while (!stopRequested) {
        fd_set set;
        FD_ZERO(&set);
        int top = feed.socket;
        if (feed.app) top = std::max(top, zefAppGetFD(feed.app, set));
        FD_SET(feed.socket, &set);
        FD_SET(stopPipe[0], &set);
        top = std::max(top, stopPipe[0]);
        timeval wait{0, 100000};
        if (select(top + 1, &set, nullptr, nullptr, &wait) < 0) FD_ZERO(&set);  // a signal
        if (FD_ISSET(stopPipe[0], &set)) break;
        if (feed.app) zefAppProcessIncoming(feed.app, set);
        // What has come, a bounded batch at a time.
        for (int k = 0; k < 512; ++k) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(feed.socket, buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            if (from.sin_family != AF_INET || !own.holds(from.sin_addr.s_addr)) {
                ++foreign;
                continue;
            }
            std::span<const uint8_t> d(buffer.data(),
                                       std::min<std::size_t>(std::size_t(n), buffer.size()));
            intake.take(d, from.sin_addr.s_addr, ntohs(from.sin_port), clock.now(), steadyMs());
        }
        if (Clock::now() - lastFlush >= 1s) {
            bringUpToDate(r, clock.now() - kDelay);
            lastFlush = Clock::now();
        } else {
            r.timeline.commit(clock.now() - kDelay);
        }
    }
    return foreign;
}

// Writes out everything placed, leaves the engine and says what was recorded.
void closeRecording(Recording& r, Feed& feed, const IntakeCounts& intake, long foreign) {
    bringUpToDate(r, std::nullopt);
    if (feed.app) zefAppDettach(feed.app);
    std::size_t heard = 0;
    for (const auto& [h, m] : r.index.members) heard += m.frames > 0;
    const Counts& c = r.timeline.counts();
    std::printf(
        "rqrecord: recording in %s now %s long, %zu member%s heard (%ld datagrams, %ld "
        "malformed, %ld late, %ld from other hosts, %ld not sealed with the session key, %ld "
        "taken before; %ld not captured as no tool's, %ld beyond the capture's budget)\n",
        fs::absolute(r.dir).c_str(), describeDuration(r.timeline.written()).c_str(), heard,
        heard == 1 ? "" : "s", c.taken, c.malformed, c.late, foreign, intake.unopened,
        intake.replayed, intake.uncaptured, intake.overBudget);
    std::fflush(stdout);
}

// Records into dir until stopped; 1, said on standard error, when the recording cannot begin.
int record(const fs::path& dir) {
    const auto& key = seal::processKey();
    if (!key) return refuse(key.reason());
    auto opened = openRecording(dir);
    if (!opened) return refuse(opened.reason());
    Recording& r = **opened;
    auto feed = openFeed();
    if (!feed) return refuse(feed.reason());

    std::printf("rqrecord: %s %s (UDP port %d)\n",
                r.continuing ? "continuing the recording in" : "recording into",
                fs::absolute(dir).c_str(), kRecorderPort);
    std::fflush(stdout);

    const TimelineClock clock(r.index.startedMs);
    Intake intake(
        *key, ownHostAddress(), r.index.startedMs,
        [&f = *feed](uint32_t h) { return f.memberAddress(h); }, r.timeline,
        [&r](const std::vector<uint8_t>& record) { r.capture.add(record); });
    const long foreign = recordUntilStopped(r, *feed, intake, clock);
    closeRecording(r, *feed, intake.counts(), foreign);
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
