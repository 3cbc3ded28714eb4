// korva: a stand-in for the collaboration framework. On every host it starts the engine from the
// installation directory, takes its registration and sends it the session's Events. One host
// opens the session and coordinates it: it keeps the one ordered member table and tells every
// other host's korva of each join and leave in the same order, so that every engine assigns the
// same member handles. A session is sealed unless opened with --open: hosts join with a code that
// both sides prove to know, and the media tools seal their datagrams with a key derived from it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/stop_signal.h"
#include "korva/address.h"
#include "korva/commands.h"
#include "korva/coordinator_lines.h"
#include "korva/event_frame.h"
#include "korva/install_dir.h"
#include "korva/join_lines.h"
#include "korva/join_policy.h"
#include "korva/key_directory.h"
#include "korva/korva_record.h"
#include "korva/lines.h"
#include "korva/member_table.h"
#include "korva/options.h"
#include "korva/text.h"
#include "korva/tool_watch.h"
#include "lib/host.h"
#include "lib/wire.h"

using namespace korva;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kSessionEvent = 1;  // type used for session Events; the engine ignores it
constexpr int32_t kEchoEvent = 51;
constexpr int32_t kAid = 1, kSid = 1, kAt = 1;

// What korva keeps waiting for one peer, and how long a peer may take none of it.
constexpr std::size_t kQueueLimit = 64 * 1024;
constexpr auto kStallLimit = 5s;
// From SIGINT or SIGTERM to korva's end: the engine gets this long to end before it is killed.
constexpr auto kStopGrace = 900ms;
// The engine's time to end after a quit that no signal hurries.
constexpr auto kQuitWait = 5s;
constexpr auto kEchoWait = 5s;
constexpr auto kConnectWait = 10s;
constexpr auto kWelcomeWait = 10s;
constexpr auto kHelloWait = 3s;
// Connections that have not said hello yet. The listening socket is always served; beyond this
// many, the one waiting longest is turned away, so that a stranger holding idle connections
// cannot keep a host's join waiting in the backlog.
constexpr std::size_t kMaxPending = 32;
// Connections taken from the backlog in one pass.
constexpr int kAcceptsPerPass = 64;
// The longest code file korva reads.
constexpr std::size_t kMaxCodeFile = 4096;

const char* kUsage =
    "usage: korva [--open] [--code-file FILE] [--port PORT]\n"
    "                                           open a session on this host\n"
    "       korva --join HOST [--open] [--code-file FILE] [--port PORT]\n"
    "                                           join the session opened on HOST\n"
    "       korva ... --record DIR              record the session on this host into DIR\n"
    "       korva --new-code                    print a fresh join code\n"
    "       korva --help | --version\n"
    "\n"
    "Stands in for the collaboration framework. korva starts $ZEF_PATH/engine as the framework\n"
    "would (the engine then starts the media tools), waits for its registration and tells it\n"
    "who is in the session. Without ZEF_PATH, an installed korva uses the directory where its\n"
    "package put the engine.\n"
    "\n"
    "The host that opens the session is its member 1 and coordinates it: the korva of every\n"
    "other host connects to it on TCP port PORT (default 4990) and is told the member table;\n"
    "every join and leave then reaches all hosts in the same order. A host whose korva ends or\n"
    "loses its connection leaves the session, and so does a host that stops reading it for a\n"
    "few seconds; when the opening host's korva ends, the session ends everywhere.\n"
    "\n"
    "A session is sealed: the opening host makes a join code (or takes the one given), and a\n"
    "host joins only when it and the opening host each prove that they know it. The media\n"
    "tools then seal every datagram with a key derived from the code and a value fresh for the\n"
    "session, kept in a file only the user can read for as long as korva runs. The code comes\n"
    "from the file FILE (its first line), else from the environment variable KORVA_CODE, else\n"
    "(joining) from a prompt on the terminal, asked once korva has found the session; never\n"
    "from the command line, which every user of the machine can read. A code has at least 20\n"
    "letters and digits (0-9, A-Z but U), at least 8 of them different and none more than four\n"
    "times in a row, as --new-code makes; dashes and blanks between them are ignored.\n"
    "--open holds the session without a code and with plain datagrams, as any host of the\n"
    "system's datagram format expects; it belongs on a trusted network or in a tunnel.\n"
    "\n"
    "Commands, one per line on standard input:\n"
    "  quit                 leave (on the opening host: end the session for everybody)\n"
    "  echo TEXT            send an echo Event; korva says when the engine has returned it\n"
    "  join ADDRESS         (opening host) a participant without korva joins from ADDRESS\n"
    "  leave ADDRESS        (opening host) the participant without korva at ADDRESS leaves\n"
    "  record on [DIR]      record the session on this host into DIR (default: the last one,\n"
    "                       else a new recording-DATE-TIME); a recording there is continued\n"
    "  record off           stop recording (rqrecord --help says what a recording holds)\n"
    "SIGINT (Ctrl+C), SIGTERM and SIGHUP (a hang-up) act as quit, and so does the end of\n"
    "standard input when it is a terminal; otherwise korva keeps running after its standard\n"
    "input ends.\n"
    "\n"
    "korva names a member by its number from 1 and by its handle, the number less one, which\n"
    "the audio tool's statistics window, its speaker files and recordings use.\n";

// What korva says after a command line it does not understand, below the line naming the problem.
const char* kTryHelp = "Try 'korva --help' for more.\n";

void say(const std::string& text) {
    std::printf("korva: %s\n", text.c_str());
    std::fflush(stdout);
}

void complain(const std::string& text) {
    std::fprintf(stderr, "korva: %s\n", text.c_str());
}

// A member as korva names it: its number from 1, and its handle (the number less one), which the
// audio tool's statistics window, its speaker files and recordings use.
std::string memberName(int slot) {
    return "member " + std::to_string(slot + 1) + " (handle " + std::to_string(slot) + ")";
}

// The text of a small file under /proc; "" when it cannot be read.
std::string readProcFile(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n;
    while (text.size() < 64 * 1024 && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(n));
    close(fd);
    return text;
}

// The running children of process pid: as its main thread's children file lists them, else (a
// kernel without that file) from a scan of /proc.
std::vector<int> childrenOf(pid_t pid) {
    const std::string self = std::to_string(pid);
    std::string file = "/proc/" + self + "/task/" + self + "/children";
    if (access(file.c_str(), R_OK) == 0) return parseChildren(readProcFile(file));
    std::vector<int> found;
    DIR* d = opendir("/proc");
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        auto st = parseProcessStat(readProcFile("/proc/" + std::string(e->d_name) + "/stat"));
        if (st && st->parent == pid) found.push_back(st->pid);
    }
    closedir(d);
    return found;
}

// Process pid when it is the audio tool the engine started: a running child of engine named
// RQaudio.
std::optional<ProcessStat> toolProcess(int pid, pid_t engine) {
    auto st = parseProcessStat(readProcFile("/proc/" + std::to_string(pid) + "/stat"));
    if (!st || st->parent != engine || st->name != kAudioToolName || st->state == 'Z' ||
        st->state == 'X')
        return std::nullopt;
    return st;
}

// When a process that started `ticks` clock ticks after boot started, on the steady clock.
Clock::time_point startedAt(unsigned long long ticks) {
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    const auto sinceBoot =
        std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    const auto startedAfterBoot = std::chrono::microseconds(
        perSecond > 0 ? (long long)(ticks * 1000000ull / (unsigned long long)perSecond) : 0);
    return Clock::now() - std::chrono::duration_cast<Clock::duration>(sinceBoot - startedAfterBoot);
}

// A report said at most once a second: the first at once; those that come within the second are
// held back, and the last of them is said when the second is over, with the count since the
// last report.
class ThrottledReport {
  public:
    void say(const std::string& text) {
        ++count_;
        last_ = text;
        flush();
    }
    // Says what is held back once the second is over.
    void flush() {
        const auto now = Clock::now();
        if (count_ == 0 || now - said_ < 1s) return;
        complain(last_ + (count_ > 1 ? " (" + std::to_string(count_) + " since the last report)"
                                     : std::string()));
        count_ = 0;
        said_ = now;
    }

  private:
    long count_ = 0;
    std::string last_;
    Clock::time_point said_{};
};

// Milliseconds from now until when, for poll: 0 when past, at most cap.
int msUntil(Clock::time_point when, std::chrono::milliseconds cap = 1000ms) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
    return int(std::clamp(left, 0ms, cap).count());
}

// Bytes on their way to one peer, written without blocking whenever the peer takes them. The
// queue is bounded, and the owner gives up a peer that takes none of it for kStallLimit.
class Outbox {
  public:
    // Queues bytes; false, queueing nothing, when that would pass the bound.
    bool push(std::string_view bytes) {
        if (waiting() + bytes.size() > kQueueLimit) return false;
        if (empty()) progress_ = Clock::now();
        if (sent_ > bytes_.size() / 2) {
            bytes_.erase(0, sent_);
            sent_ = 0;
        }
        bytes_.append(bytes);
        return true;
    }
    bool push(const std::vector<uint8_t>& bytes) {
        return push(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // Writes what the peer takes now; false when the connection failed.
    bool flush(int fd) {
        while (!empty()) {
            ssize_t n = send(fd, bytes_.data() + sent_, waiting(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent_ += std::size_t(n);
                progress_ = Clock::now();
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            }
        }
        bytes_.clear();
        sent_ = 0;
        return true;
    }
    bool empty() const { return sent_ == bytes_.size(); }
    std::size_t waiting() const { return bytes_.size() - sent_; }
    // When the peer has taken nothing for too long.
    Clock::time_point stallDeadline() const { return progress_ + kStallLimit; }
    bool stalled() const { return !empty() && Clock::now() >= stallDeadline(); }

  private:
    std::string bytes_;
    std::size_t sent_ = 0;
    Clock::time_point progress_;
};

// Reads what fd has into buffer; false at end of stream or on an error.
template <typename Buffer>
bool readInto(int fd, Buffer& buffer) {
    char chunk[4096];
    ssize_t n;
    do n = read(fd, chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer.insert(buffer.end(), chunk, chunk + n);
    return true;
}

// A line connection to another host's korva (or, on a member host, to the coordinator).
struct Link {
    int fd = -1;
    uint32_t address = 0;
    std::string input;
    Outbox out;
    // Set once the link is to be dropped: why, or "" when the peer simply left.
    std::optional<std::string> drop;
    // Of a sealed session once the proofs are through: every line, both ways, is tagged.
    std::optional<Channel> channel;

    void send(const std::string& line) {
        if (drop) return;
        if (!out.push((channel ? channel->tag(line) : line) + "\n"))
            drop = "more than " + std::to_string(kQueueLimit / 1024) + " KiB waiting for it";
        else if (!out.flush(fd))
            drop = "its connection failed";
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    short events() const { return short(POLLIN | (out.empty() ? 0 : POLLOUT)); }
};

// Waits until fd has one of events or until deadline, watching for a stop; the revents, 0 on
// timeout, -1 on a stop.
int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (stopRequested) return -1;
        pollfd p[2] = {{stopPipe[0], POLLIN, 0}, {fd, events, 0}};
        int n = poll(p, 2, msUntil(deadline));
        if (n < 0 && errno != EINTR) return 0;
        if (n > 0 && p[1].revents) return p[1].revents;
        if (Clock::now() >= deadline && !stopRequested) return 0;
    }
}

// The join code: from --code-file, else KORVA_CODE, else (joining) typed at a prompt on the
// terminal without echo, else (opening) made afresh. KORVA_CODE is taken out of the
// environment, so that the engine and its tools do not carry it. The canonical code, or none
// with the reason complained.
struct CodeSource {
    std::string code;   // canonical
    bool made = false;  // made by korva: to be shown
    std::string error;  // set when there is no usable code
};

// How many times the prompt asks for a code before korva gives up.
constexpr int kPromptTries = 3;

// Why a code korva was given is not one it takes; "" when it is taken. where names the source.
std::string refusalOfCode(const std::string& typed, const std::string& where) {
    std::optional<std::string> canonical = seal::canonicalCode(typed);
    if (!canonical)
        return "the join code from " + where + " is not one korva takes: " + codeProblem(typed) +
               " (a code is written in 0-9 and A-Z but U; dashes and blanks between them are "
               "ignored)";
    if (std::string weak = seal::codeWeakness(*canonical); !weak.empty())
        return "the join code from " + where + " is too easy to guess: " + weak +
               "; korva --new-code makes a good one";
    return "";
}

// The terminal korva prompts on; -1 when it has none.
int openTerminal() {
    return open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
}

// One line typed on the terminal tty without echo, after the prompt. None when the prompt was
// cancelled: a stop (Ctrl+C), or the end of input (Ctrl+D) before anything was typed.
std::optional<std::string> promptedLine(int tty) {
    termios saved{};
    bool quiet = tcgetattr(tty, &saved) == 0;
    if (quiet) {
        termios t = saved;
        t.c_lflag &= tcflag_t(~ECHO);
        t.c_lflag |= ECHONL;
        tcsetattr(tty, TCSAFLUSH, &t);
    }
    static const char prompt[] = "Join code: ";
    [[maybe_unused]] ssize_t w = write(tty, prompt, sizeof prompt - 1);
    std::string line;
    bool ended = false;
    char c;
    while (!stopRequested && line.size() <= kMaxCodeFile) {
        pollfd p[2] = {{stopPipe[0], POLLIN, 0}, {tty, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[0].revents) break;
        if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(tty, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) {
            ended = line.empty();
            break;
        }
        if (c == '\n') break;
        line += c;
    }
    if (quiet) tcsetattr(tty, TCSAFLUSH, &saved);
    if (stopRequested || ended) {
        // The prompt's line ends, so that what korva says next begins a line of its own.
        [[maybe_unused]] ssize_t nl = write(tty, "\n", 1);
        return std::nullopt;
    }
    return line;
}

// The code typed at the prompt, asked again after a code korva does not take, kPromptTries times
// at most.
CodeSource promptedCode(int tty) {
    CodeSource found;
    for (int tries = 1;; ++tries) {
        std::optional<std::string> typed = promptedLine(tty);
        if (!typed) {
            found.error = "the join was cancelled at the code prompt; not joined";
            return found;
        }
        std::string refusal = typed->find_first_not_of(" \t\r") == std::string::npos
                                  ? std::string("no join code was typed")
                                  : refusalOfCode(*typed, "the prompt");
        if (refusal.empty()) {
            found.code = *seal::canonicalCode(*typed);
            return found;
        }
        if (tries == kPromptTries) {
            found.error = refusal + "; not joined after " + std::to_string(kPromptTries) + " tries";
            return found;
        }
        complain(refusal + "; type it again");
    }
}

// tty: the terminal to prompt on when the code comes from there (joining without --code-file or
// KORVA_CODE), -1 when there is none.
CodeSource obtainCode(const Options& options, int tty) {
    CodeSource found;
    std::string typed, where;
    const char* fromEnvironment = std::getenv("KORVA_CODE");
    if (!options.codeFile.empty()) {
        where = "the file " + options.codeFile;
        FILE* f = std::fopen(options.codeFile.c_str(), "re");
        if (!f) {
            found.error =
                "cannot read the join code from " + options.codeFile + ": " + std::strerror(errno);
            return found;
        }
        char buffer[kMaxCodeFile + 1];
        std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
        std::fclose(f);
        typed.assign(buffer, n);
        typed = typed.substr(0, typed.find('\n'));
        if (!typed.empty() && typed.back() == '\r') typed.pop_back();
    } else if (fromEnvironment) {
        where = "KORVA_CODE";
        typed = fromEnvironment;
    } else if (!options.coordinator.empty()) {
        if (tty < 0) {
            found.error =
                "no join code: there is no terminal to ask for it on; give it in KORVA_CODE or "
                "in a file named by --code-file";
            return found;
        }
        return promptedCode(tty);
    } else {
        found.code = *seal::canonicalCode(seal::makeCode());
        found.made = true;
        return found;
    }
    unsetenv("KORVA_CODE");
    found.error = refusalOfCode(typed, where);
    if (found.error.empty()) found.code = *seal::canonicalCode(typed);
    return found;
}

// Whether the join code is to be typed at a prompt.
bool codeFromPrompt(const Options& options) {
    return !options.open && options.codeFile.empty() && !std::getenv("KORVA_CODE") &&
           !options.coordinator.empty();
}

// Where the session key's directory goes: under XDG_RUNTIME_DIR, else TMPDIR, else /tmp.
std::vector<std::string> keyBases() {
    std::vector<std::string> bases;
    for (const char* v : {"XDG_RUNTIME_DIR", "TMPDIR"})
        if (const char* d = std::getenv(v); d && *d == '/') bases.emplace_back(d);
    return bases;
}

// Connects to the korva port of host within kConnectWait, watching for a stop. The connected
// socket (non-blocking, close-on-exec), or -1 with the reason in error ("" when stopped).
int connectToHost(const std::string& host, uint16_t port, std::string& error) {
    error.clear();
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        error = "cannot resolve " + host;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int ok = connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    int failure = ok == 0 ? 0 : errno;
    if (failure == EINPROGRESS) {
        int ready = waitFor(fd, POLLOUT, Clock::now() + kConnectWait);
        socklen_t len = sizeof failure;
        if (ready < 0) {
            close(fd);
            return -1;
        }
        if (ready == 0)
            failure = ETIMEDOUT;
        else
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &len);
    }
    if (failure != 0) {
        close(fd);
        error = "cannot reach the session at " + host + ":" + std::to_string(port) + ": " +
                std::strerror(failure);
        return -1;
    }
    return fd;
}

// The engine of this host and its framework channel. Every socket of korva's own is opened
// close-on-exec: the engine and the tools it starts must not hold korva's connections open (a
// host whose korva dies would otherwise never be seen to leave).
class Engine {
  public:
    // Starts the engine and waits for its connection. An error's text, "" when started; a stop
    // during the start leaves no engine and returns "".
    std::string start(const std::string& dir) {
        std::string path = dir + "/engine";
        if (access(path.c_str(), X_OK) != 0) return "cannot run " + path;
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listener);
            return "cannot open a port for the engine";
        }
        std::string port = std::to_string(ntohs(addr.sin_port));
        // The engine starts its tools as soon as it has registered, and a tool that attaches
        // before the engine has read the session's first Event is told to quit. korva therefore
        // runs ahead of the engine and its tools while it brings the engine up (where it may),
        // so that on a busy machine its first Events still come first.
        ownPriority_ = getpriority(PRIO_PROCESS, 0);
        setpriority(PRIO_PROCESS, 0, ownPriority_ - 10);
        pid_ = fork();
        if (pid_ == 0) {
            setpriority(PRIO_PROCESS, 0, ownPriority_);
            std::string aid = std::to_string(kAid), sid = std::to_string(kSid),
                        at = std::to_string(kAt);
            execl(path.c_str(), path.c_str(), aid.c_str(), sid.c_str(), at.c_str(), port.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait for the engine's connection, or for the engine to end without making one.
        std::string error;
        auto deadline = Clock::now() + 10s;
        for (;;) {
            int ready = waitFor(listener, POLLIN, std::min(deadline, Clock::now() + 100ms));
            if (ready > 0) break;
            if (ready < 0) {
                kill();
                break;
            }
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                error = "the engine ended before registering (status " +
                        std::to_string(exitCode()) + ")";
                break;
            }
            if (Clock::now() >= deadline) {
                kill();
                error = "the engine did not connect within 10 s";
                break;
            }
        }
        if (pid_ > 0) channel_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (pid_ > 0 && channel_ < 0) {
            kill();
            error = "cannot take the engine's connection";
        }
        if (pid_ < 0) setpriority(PRIO_PROCESS, 0, ownPriority_);
        return error;
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Brings the freshly connected engine to the table in one write, then reads and checks its
    // registration. The session's first Events go out before the registration is read: the
    // engine starts its tools right after registering, and a tool that attaches before the
    // engine has read the new session is told to quit by it. An error's text, "" when done (or
    // stopped; the engine has the table then all the same).
    std::string bringUp(const Table& table) {
        std::vector<uint8_t> batch;
        for (const auto& data : replayEvents(table)) {
            auto e = encodeEvent(kSessionEvent, data);
            batch.insert(batch.end(), e.begin(), e.end());
        }
        send(batch);
        setpriority(PRIO_PROCESS, 0, ownPriority_);
        auto deadline = Clock::now() + 5s;
        while (input_.size() < 12) {
            int ready = waitFor(channel_, POLLIN, deadline);
            if (ready < 0) return "";
            if (ready == 0 || !readInto(channel_, input_)) break;
        }
        if (input_.size() < 12 || int32_t(get32(&input_[0])) != kAid ||
            int32_t(get32(&input_[4])) != kSid || int32_t(get32(&input_[8])) != kAt) {
            kill();
            return "the engine's registration is not AID, SID, AT";
        }
        input_.erase(input_.begin(), input_.begin() + 12);
        return "";
    }

    int channel() const { return channel_; }
    // While the engine has much to take, korva reads no more of what makes Events (commands, the
    // coordinator's lines): a slow engine slows them down instead of being given up.
    bool busy() const { return out_.waiting() > kQueueLimit / 2; }
    short events() const { return short(POLLIN | (out_.empty() ? 0 : POLLOUT)); }

    void event(const std::vector<uint8_t>& data, int32_t type = kSessionEvent) {
        send(encodeEvent(type, data));
    }
    void newPart(uint32_t address) { event(sessionEvent(kNewPart, address)); }
    void deletePart(uint32_t address) { event(sessionEvent(kDeletePart, address)); }

    // Sends an echo Event; korva says when it comes back, or that it did not in time.
    void echo(const std::string& text) {
        event({text.begin(), text.end()}, kEchoEvent);
        echoes_.push_back({Clock::now() + kEchoWait, false});
    }

    // Serves the channel after poll reported revents on it.
    void serve(short revents) {
        if ((revents & POLLOUT) && !out_.flush(channel_))
            trouble_ = "the engine ended unexpectedly";
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
        bool open = readInto(channel_, input_);
        // The engine only ever returns echoes.
        EventFrame e;
        FrameStatus s;
        while ((s = takeEvent(input_, e)) == FrameStatus::Whole) {
            if (echoes_.empty()) continue;
            say(std::string(echoes_.front().late ? "echo returned late" : "echo returned") + " (" +
                std::to_string(e.data.size()) + " bytes)");
            echoes_.pop_front();
        }
        if (!open || s == FrameStatus::Broken) trouble_ = "the engine ended unexpectedly";
    }

    // Checks the deadlines: echoes not returned, a channel the engine does not read.
    void check() {
        for (Echo& e : echoes_)
            if (!e.late && Clock::now() >= e.deadline) {
                e.late = true;
                complain("the engine did not return the echo within " +
                         std::to_string(kEchoWait / 1s) + " s");
            }
        if (trouble_.empty() && out_.stalled()) trouble_ = "the engine stopped reading its channel";
    }
    Clock::time_point nextDeadline() const {
        auto next = Clock::time_point::max();
        for (const Echo& e : echoes_)
            if (!e.late) next = std::min(next, e.deadline);
        if (!out_.empty()) next = std::min(next, out_.stallDeadline());
        return next;
    }

    // Set when the engine can no longer be relied on: it ended, or it stopped reading.
    const std::string& trouble() const { return trouble_; }

    // Tells the engine to quit and waits for it to end: kQuitWait, or kStopGrace once a stop
    // is requested; then it is killed. Says how it ended.
    void quit() {
        if (pid_ < 0) return;
        out_.push(encodeEvent(kSessionEvent, std::vector<uint8_t>{kQuitEngine}));
        bool hurried = stopRequested;
        auto deadline = Clock::now() + (hurried ? kStopGrace : kQuitWait);
        bool writable = out_.flush(channel_);
        while (waitpid(pid_, &status_, WNOHANG) != pid_) {
            if (!hurried && stopRequested) {
                hurried = true;
                deadline = std::min(deadline, Clock::now() + kStopGrace);
            }
            if (Clock::now() >= deadline) {
                complain("the engine did not end in time: killed");
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                break;
            }
            bool writing = writable && !out_.empty();
            pollfd p[2] = {{hurried ? -1 : stopPipe[0], POLLIN, 0},
                           {writing ? channel_ : -1, POLLOUT, 0}};
            poll(p, 2, 10);
            if (p[1].revents & POLLOUT) writable = out_.flush(channel_);
        }
        pid_ = -1;
        say("engine ended with status " + std::to_string(exitCode()));
    }

    // Ends an engine that is not to be told anything more.
    void kill() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }

  private:
    void send(const std::vector<uint8_t>& bytes) {
        if (!trouble_.empty()) return;
        if (!out_.push(bytes))
            trouble_ = "the engine stopped reading its channel";
        else if (!out_.flush(channel_))
            trouble_ = "the engine ended unexpectedly";
    }
    int exitCode() const {
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

    struct Echo {
        Clock::time_point deadline;
        bool late;
    };
    pid_t pid_ = -1;
    int status_ = 0;
    int channel_ = -1;
    Outbox out_;
    std::vector<uint8_t> input_;
    std::deque<Echo> echoes_;
    std::string trouble_;
    int ownPriority_ = 0;
};

class Korva {
  public:
    // code: the canonical join code of a sealed session, empty for an open one; made: korva made
    // it, so it is shown to be read out.
    Korva(std::string dir, uint16_t port, std::string coordinator, std::string code, bool made)
        : dir_(std::move(dir)),
          port_(port),
          coordinatorHost_(std::move(coordinator)),
          code_(std::move(code)),
          madeCode_(made) {}

    // Records the session from its start into dir.
    void recordFromStart(std::string dir) { recordDir_ = std::move(dir); }

    int run() {
        if (coordinating() ? open() : join())
            loop();
        else if (!failed_ && stopRequested)
            fail(coordinating() ? "stopped before the session was opened"
                                : "stopped before the session was joined");
        shutdown();
        return failed_ ? 1 : 0;
    }

  private:
    bool coordinating() const { return coordinatorHost_.empty(); }
    bool sealed() const { return !code_.empty(); }

    // The session key from the code and the session's salt, in the file the engine's tools are
    // told of; false (failed) when it cannot be written.
    bool keepKey(const seal::Salt& salt) {
        std::string error = keyDirectory_.write(keyBases(), seal::sessionKey(code_, salt).bytes);
        if (!error.empty()) {
            fail(error);
            return false;
        }
        setenv("ZEF_KEY_FILE", keyDirectory_.path().c_str(), 1);
        return true;
    }

    void fail(const std::string& text) {
        complain(text);
        failed_ = true;
    }

    // Starts the engine and brings it to the table; false when it could not, or korva was
    // stopped before the engine had the table. A stop once the table went out is this host's
    // leave: the session has it, and the shutdown takes it out in order.
    bool startEngine() {
        std::string error = engine_.start(dir_);
        if (error.empty() && engine_.running()) error = engine_.bringUp(*table_);
        if (!error.empty()) fail(error);
        if (!error.empty() || !engine_.running()) return false;
        toolWatch_.emplace(Clock::now());
        return true;
    }

    bool open() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port_);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 64) != 0) {
            fail("cannot listen on port " + std::to_string(port_) + ": " + std::strerror(errno));
            return false;
        }
        table_ = Table::opened(ownHostAddress());
        if (sealed()) {
            salt_ = seal::makeSalt();
            if (!keepKey(salt_)) return false;
        }
        if (!startEngine()) return false;
        const std::string port =
            port_ != kDefaultPort ? " --port " + std::to_string(port_) : std::string();
        if (!sealed()) {
            say("session opened by " + dotted(table_->self()) +
                " (member 1, handle 0); hosts join with: korva --open --join " +
                dotted(table_->self()) + port);
            return true;
        }
        say("session opened by " + dotted(table_->self()) +
            " (member 1, handle 0), sealed; hosts join with: korva --join " +
            dotted(table_->self()) + port + " and the join code");
        say(madeCode_ ? "join code: " + seal::readableCode(code_)
                      : std::string("join code: the one given"));
        return true;
    }

    // Connects to the coordinator within kConnectWait; an error's text, "" when connected (or
    // stopped).
    std::string connectToCoordinator() {
        std::string error;
        coordinator_.fd = connectToHost(coordinatorHost_, port_, error);
        if (coordinator_.fd < 0) return error;
        sockaddr_in me{};
        socklen_t len = sizeof me;
        getsockname(coordinator_.fd, reinterpret_cast<sockaddr*>(&me), &len);
        self_ = me.sin_addr.s_addr;
        sockaddr_in peer{};
        len = sizeof peer;
        getpeername(coordinator_.fd, reinterpret_cast<sockaddr*>(&peer), &len);
        coordinator_.address = peer.sin_addr.s_addr;
        return "";
    }

    // The coordinator's next line within kWelcomeWait; none (failed, or stopped) when it does not
    // come. what names the line for the message of a line too long.
    std::optional<std::string> awaitLine(const std::string& what) {
        std::optional<std::string> line;
        auto deadline = Clock::now() + kWelcomeWait;
        while (!(line = takeLine(coordinator_.input)) && !overlong(coordinator_.input)) {
            int ready = waitFor(coordinator_.fd, POLLIN, deadline);
            if (ready < 0) return std::nullopt;
            if (ready == 0 || !readInto(coordinator_.fd, coordinator_.input)) {
                fail("the session at " + coordinatorHost_ + " did not answer");
                return std::nullopt;
            }
        }
        if (!line)
            fail("the session sent " + what + ": a line longer than " + std::to_string(kMaxLine) +
                 " bytes");
        return line;
    }

    // A refusal from the coordinator, said as such; true when line was one.
    bool refusedBy(const std::string& line) {
        Answer answer = parseAnswer(line, self_);
        auto* refused = std::get_if<Refused>(&answer);
        if (refused) fail("the session refused this host: " + refused->reason);
        return refused != nullptr;
    }

    // A line from the coordinator without its tag, once the proofs are through; none (failed)
    // when the tag does not check: the line was altered, injected, replayed or dropped on the way.
    std::optional<std::string> opened(const std::string& line) {
        if (!coordinator_.channel) return line;
        std::optional<std::string> plain = coordinator_.channel->open(line);
        if (!plain)
            fail("the session's messages do not check: " + printable(line) +
                 " (altered on the way, or not from the coordinator whose proof was taken)");
        return plain;
    }

    // The sealed join's proofs: the coordinator's first, then this host's; the session key from
    // the salt that follows. False (failed, or stopped) when the join ends here.
    bool proveCode() {
        seal::Binding binding;
        binding.joiner = seal::makeChallenge();
        binding.coordinatorAddress = coordinator_.address;
        binding.joinerAddress = self_;
        coordinator_.send(sealedHello(binding.joiner));
        std::optional<std::string> line = awaitLine("a malformed proof");
        if (!line || refusedBy(*line)) return false;
        std::optional<Prove> prove = parseProve(*line);
        if (!prove) {
            fail("the session at " + coordinatorHost_ +
                 " did not prove that it knows the join code (it answered: " + printable(*line) +
                 ")");
            return false;
        }
        binding.coordinator = prove->challenge;
        if (!seal::proofMatches(seal::prove(code_, seal::Role::Coordinator, binding),
                                prove->proof)) {
            fail("the session at " + coordinatorHost_ +
                 " could not prove that it knows this join code: the code is wrong, or " +
                 coordinatorHost_ + " is not the session's coordinator; not joined");
            return false;
        }
        coordinator_.send(proofLine(seal::prove(code_, seal::Role::Joiner, binding)));
        coordinator_.channel.emplace(seal::channelKey(code_, binding), seal::Role::Joiner);
        line = awaitLine("a malformed answer to the proof");
        if (line) line = opened(*line);
        if (!line || refusedBy(*line)) return false;
        std::optional<seal::Salt> salt = parseSalt(*line);
        if (!salt) {
            fail("the session sent a malformed answer to the proof: " + printable(*line));
            return false;
        }
        return keepKey(*salt);
    }

    bool join() {
        std::string error = connectToCoordinator();
        if (!error.empty()) fail(error);
        if (!error.empty() || stopRequested) return false;
        if (sealed()) {
            if (!proveCode()) return false;
        } else {
            coordinator_.send(std::string(kHello));
        }
        // The welcome names this host's slot and the whole table.
        std::optional<std::string> welcome = awaitLine("a malformed welcome");
        if (welcome) welcome = opened(*welcome);
        if (!welcome) return false;
        Answer answer = parseAnswer(*welcome, self_);
        if (auto* refused = std::get_if<Refused>(&answer)) {
            fail("the session refused this host: " + refused->reason);
            return false;
        }
        if (auto* bad = std::get_if<Malformed>(&answer)) {
            fail("the session sent a malformed welcome: " + bad->reason);
            return false;
        }
        table_ = std::get<Welcome>(answer).table;
        if (!startEngine()) return false;
        say("joined the session of " + dotted(table_->at(0)) + " as " + memberName(table_->own()) +
            "; members: " + table_->describe());
        return true;
    }

    // A participant joins: every engine and every other host learns it in the same order.
    void announceJoin(uint32_t address, int slot) {
        engine_.newPart(address);
        for (Link& h : hosts_) h.send("JOIN " + dotted(address));
        say(memberName(slot) + " joined from " + dotted(address));
    }

    void announceLeave(uint32_t address, int slot) {
        engine_.deletePart(address);
        for (Link& h : hosts_) h.send("LEAVE " + dotted(address));
        say(memberName(slot) + " at " + dotted(address) + " left");
    }

    // A connection to the coordination port waits, without holding up the session, for its
    // hello; one that says something else, or nothing within a few seconds, is turned away.
    struct Pending {
        Link link;
        Clock::time_point deadline;
        // Of a sealed join: set once it has sent its hello and been sent the coordinator's
        // proof; it then owes its own. The binding holds both addresses from the accept on, and
        // both challenges from the hello on.
        bool proving = false;
        seal::Binding binding;
    };

    void acceptHosts() {
        for (int k = 0; k < kAcceptsPerPass; ++k) {
            Pending p;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            p.link.fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len,
                                SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (p.link.fd < 0) return;
            p.link.address = peer.sin_addr.s_addr;
            // This host's address as the joiner reached it, for the proofs.
            sockaddr_in local{};
            len = sizeof local;
            getsockname(p.link.fd, reinterpret_cast<sockaddr*>(&local), &len);
            p.binding.coordinatorAddress = local.sin_addr.s_addr;
            p.binding.joinerAddress = p.link.address;
            p.deadline = Clock::now() + kHelloWait;
            // A korva says hello as soon as it has connected: most hellos are there already.
            pollfd ready{p.link.fd, POLLIN, 0};
            if (poll(&ready, 1, 0) == 1 && greet(p)) continue;
            pending_.push_back(std::move(p));
        }
    }

    // While more than kMaxPending connections wait for their hello or proof, turns away the
    // longest waiting one of the address that has the most waiting: a stranger's flood of
    // connections pushes out its own, and a crowd from many addresses its oldest, not a host
    // that has just said hello.
    void limitPending() {
        while (pending_.size() > kMaxPending) {
            std::vector<Waiting> waiting;
            for (const Pending& p : pending_) waiting.push_back({p.link.address, p.deadline});
            auto victim = pending_.begin() + long(crowdVictim(waiting));
            turnedAwayCrowd(victim->link.address);
            victim->link.close();
            pending_.erase(victim);
        }
    }

    void turnedAwayCrowd(uint32_t address) {
        crowdReport_.say("turned away " + dotted(address) +
                         ": too many connections waiting for their hello");
    }

    // Reads from a waiting connection; true when it is settled (admitted or turned away).
    bool greet(Pending& p) {
        if (!p.link.out.empty() && !p.link.out.flush(p.link.fd)) {
            p.link.close();
            return true;
        }
        bool open = readInto(p.link.fd, p.link.input);
        for (;;) {
            std::optional<std::string> line = takeLine(p.link.input);
            if (!line && open && !overlong(p.link.input)) return false;
            if (!line) {
                // A connection closed before it sent a byte says nothing and asks for nothing:
                // korva --join checking that the session is there before it asks for the code,
                // or a scan of the port. It is let go without a word.
                if (p.proving)
                    failedJoin(p.link.address,
                               "no proof of the join code (a wrong code, or not a member)");
                else if (open || !p.link.input.empty())
                    notKorvaReport_.say("turned away " + dotted(p.link.address) + ": not a korva");
                p.link.close();
                return true;
            }
            if (p.proving) return checkProof(p, *line);
            Hello hello = parseHello(*line);
            if (std::holds_alternative<NotAHello>(hello)) {
                notKorvaReport_.say("turned away " + dotted(p.link.address) + ": not a korva");
                p.link.close();
                return true;
            }
            if (std::holds_alternative<OpenHello>(hello) == sealed()) {
                const std::string why = sealed()
                                            ? "this session is sealed: join it with its join code"
                                            : "this session is open: join it with korva --open";
                p.link.send("REFUSED " + why);
                otherModeReport_.say("refused " + dotted(p.link.address) + ": " + why);
                p.link.close();
                return true;
            }
            if (!sealed()) {
                admit(std::move(p.link));
                return true;
            }
            // A sealed hello: this host proves the code first, over both challenges.
            if (!attempts_.allowed(p.link.address, Clock::now())) {
                p.link.send("REFUSED too many failed joins from this address: try again later");
                refusedForFailures(p.link.address);
                p.link.close();
                return true;
            }
            p.binding.joiner = std::get<SealedHello>(hello).challenge;
            p.binding.coordinator = seal::makeChallenge();
            p.link.send(proveLine(
                {p.binding.coordinator, seal::prove(code_, seal::Role::Coordinator, p.binding)}));
            if (p.link.drop) {
                p.link.close();
                return true;
            }
            p.proving = true;
            p.deadline = Clock::now() + kHelloWait;
        }
    }

    // The joiner's proof: admitted with the session's salt when it holds, refused (and counted
    // against its address) when not.
    bool checkProof(Pending& p, const std::string& line) {
        std::optional<seal::Proof> proof = parseProof(line);
        if (!proof ||
            !seal::proofMatches(seal::prove(code_, seal::Role::Joiner, p.binding), *proof)) {
            p.link.send("REFUSED wrong join code");
            failedJoin(p.link.address, proof ? "wrong join code" : "not a proof of the join code");
            p.link.close();
            return true;
        }
        p.link.channel.emplace(seal::channelKey(code_, p.binding), seal::Role::Coordinator);
        p.link.send(saltLine(salt_));
        admit(std::move(p.link));
        return true;
    }

    void failedJoin(uint32_t address, const std::string& why) {
        attempts_.failed(address, Clock::now());
        complain("refused " + dotted(address) + ": " + why);
    }

    void refusedForFailures(uint32_t address) {
        failuresReport_.say("refused " + dotted(address) + ": too many failed joins");
    }

    void admit(Link link) {
        Change c = table_->add(link.address);
        if (!c) {
            std::string refusal(explain(c.refusal));
            link.send("REFUSED " + refusal);
            complain("refused " + dotted(link.address) + ": " + refusal);
            link.close();
            return;
        }
        announceJoin(link.address, c.slot);
        link.send("WELCOME " + std::to_string(c.slot) + " " + table_->describe());
        hosts_.push_back(std::move(link));
        // Lines that came with the hello.
        readHostLines(hosts_.back());
    }

    void expirePending() {
        auto now = Clock::now();
        std::erase_if(pending_, [&](Pending& p) {
            if (now < p.deadline) return false;
            if (p.proving)
                failedJoin(p.link.address, "no proof of the join code in time");
            else
                noHelloReport_.say("turned away " + dotted(p.link.address) + ": no hello");
            p.link.close();
            return true;
        });
    }

    // A member host's korva says only BYE; anything else is let be. In a sealed session a line
    // whose tag does not check drops the host: it or someone on the way misbehaves.
    static void readHostLines(Link& h) {
        while (auto l = takeLine(h.input)) {
            if (h.drop) continue;
            if (h.channel && !(l = h.channel->open(*l))) {
                h.drop = "a misbehaving peer: its messages do not check";
                continue;
            }
            if (*l == "BYE") h.drop = "";
        }
        if (overlong(h.input) && !h.drop)
            h.drop = "it sent a line longer than " + std::to_string(kMaxLine) + " bytes";
    }

    // Drops every host marked for it; each drop is a leave that every other host hears, which
    // may mark more hosts.
    void dropTroubledHosts() {
        for (;;) {
            auto it = std::find_if(hosts_.begin(), hosts_.end(),
                                   [](const Link& h) { return h.drop.has_value(); });
            if (it == hosts_.end()) return;
            Link gone = std::move(*it);
            hosts_.erase(it);
            gone.close();
            if (!gone.drop->empty())
                complain("dropped " + dotted(gone.address) + ": " + *gone.drop);
            Change c = table_->remove(gone.address);
            if (c) announceLeave(gone.address, c.slot);
        }
    }

    // A line from the coordinator. Anything that would make this host's table differ from the
    // others' ends this host's part.
    bool fromCoordinator(const std::string& line) {
        Outcome o = applyCoordinatorLine(*table_, line);
        switch (o.kind) {
            case Outcome::Joined:
                engine_.newPart(o.address);
                say(memberName(o.slot) + " joined from " + dotted(o.address));
                return true;
            case Outcome::Left:
                engine_.deletePart(o.address);
                say(memberName(o.slot) + " at " + dotted(o.address) + " left");
                return true;
            case Outcome::Ignored:
                complain("ignored from the session: " + printable(line) + " (" + o.why + ")");
                return true;
            case Outcome::Ended:
                say("the session was ended by " + dotted(table_->at(0)));
                return false;
            case Outcome::Fatal:
                break;
        }
        fail("malformed message from the session: " + printable(line) + " (" + o.why + ")");
        return false;
    }

    // A command typed on standard input; false to leave.
    bool command(const std::string& line) {
        if (auto r = parseRecordCommand(line)) {
            record(*r, line);
            return true;
        }
        Command c = parseCommand(line);
        bool tableCommand = c.kind == Command::Join || c.kind == Command::Leave;
        if (c.kind == Command::Nothing) return true;
        if (c.kind == Command::Quit) return false;
        if (c.kind == Command::Echo) {
            engine_.echo(c.text);
        } else if (!tableCommand || !coordinating()) {
            complain("not understood: " + printable(line));
        } else if (c.kind == Command::Join) {
            Change done = table_->add(c.address);
            if (done)
                announceJoin(c.address, done.slot);
            else
                complain("cannot add " + dotted(c.address) + ": " +
                         std::string(explain(done.refusal)));
        } else if (std::any_of(hosts_.begin(), hosts_.end(),
                               [&](const Link& h) { return h.address == c.address; })) {
            complain("cannot remove " + dotted(c.address) +
                     ": its korva is connected, and it leaves the session by quitting");
        } else {
            Change done = table_->remove(c.address);
            if (done)
                announceLeave(c.address, done.slot);
            else
                complain("cannot remove " + dotted(c.address) + ": " +
                         std::string(explain(done.refusal)));
        }
        return true;
    }

    // Standard input: commands, one per line. A line too long is dropped up to its end.
    bool readCommands() {
        bool open = readInto(0, input_);
        bool running = true;
        for (;;) {
            if (skipping_) {
                auto end = input_.find('\n');
                input_.erase(0, end == std::string::npos ? input_.size() : end + 1);
                if (end == std::string::npos) break;
                skipping_ = false;
            }
            if (overlong(input_)) {
                complain("not understood: a command longer than " + std::to_string(kMaxLine) +
                         " bytes");
                skipping_ = true;
                continue;
            }
            std::optional<std::string> l = takeLine(input_);
            if (!l) break;
            running = running && command(*l);
        }
        if (!open) {
            inputOpen_ = false;
            if (interactive_) running = false;
        }
        return running;
    }

    void loop() {
        // Commands come from standard input while it is open. Where it is not a terminal (korva
        // started in the background, or from a script), its end does not end the session:
        // SIGINT, SIGTERM or the session's end do.
        interactive_ = isatty(0);
        bool running = true;
        if (!recordDir_.empty() && !stopRequested) record({RecordCommand::On, recordDir_}, "");
        // Lines that came with the welcome are the first news from the session.
        if (!coordinating()) {
            std::optional<std::string> welcomeNews;
            while (running && (welcomeNews = takeLine(coordinator_.input)))
                running = (welcomeNews = opened(*welcomeNews)) && fromCoordinator(*welcomeNews);
        }
        while (running && !stopRequested) {
            std::vector<pollfd> fds;
            fds.push_back({stopPipe[0], POLLIN, 0});
            fds.push_back({engine_.channel(), engine_.events(), 0});
            const bool busy = engine_.busy();
            fds.push_back({inputOpen_ && !busy ? 0 : -1, POLLIN, 0});
            if (coordinating())
                fds.push_back({listener_, POLLIN, 0});
            else if (!busy)
                fds.push_back({coordinator_.fd, coordinator_.events(), 0});
            else
                fds.push_back({coordinator_.out.empty() ? -1 : coordinator_.fd, POLLOUT, 0});
            for (const Link& h : hosts_) fds.push_back({h.fd, h.events(), 0});
            for (const Pending& p : pending_) fds.push_back({p.link.fd, p.link.events(), 0});
            // What the descriptors stand for as polled: handling may add hosts and waiting
            // connections, which are polled from the next pass on.
            const std::size_t hostCount = hosts_.size(), pendingCount = pending_.size();
            if (poll(fds.data(), fds.size(), msUntil(nextDeadline(), 500ms)) < 0)
                for (pollfd& p : fds) p.revents = 0;
            if (fds[0].revents || stopRequested) break;
            if (fds[1].revents) engine_.serve(fds[1].revents);
            if (fds[2].revents) running = readCommands();
            if (fds[3].revents) {
                if (coordinating())
                    acceptHosts();
                else
                    running = fromCoordinatorLink(fds[3].revents) && running;
            }
            for (std::size_t i = 0; i < hostCount; ++i) {
                short r = fds[4 + i].revents;
                Link& h = hosts_[i];
                if ((r & POLLOUT) && !h.drop && !h.out.flush(h.fd))
                    h.drop = "its connection failed";
                if (r & (POLLIN | POLLHUP | POLLERR)) {
                    bool open = readInto(h.fd, h.input);
                    readHostLines(h);
                    if (!open && !h.drop) h.drop = "";
                }
            }
            // Admitting a host appends to hosts_, so waiting connections are settled last.
            std::vector<Pending> waiting;
            for (std::size_t i = 0; i < pending_.size(); ++i) {
                bool ready = i < pendingCount && fds[4 + hostCount + i].revents;
                if (!(ready && greet(pending_[i]))) waiting.push_back(std::move(pending_[i]));
            }
            pending_ = std::move(waiting);
            expirePending();
            limitPending();
            for (ThrottledReport* r : {&crowdReport_, &failuresReport_, &notKorvaReport_,
                                       &noHelloReport_, &otherModeReport_})
                r->flush();
            for (Link& h : hosts_)
                if (!h.drop && h.out.stalled())
                    h.drop = "it did not read its connection for " +
                             std::to_string(kStallLimit / 1s) + " s";
            dropTroubledHosts();
            if (!coordinating() && running && coordinator_.out.stalled()) {
                fail("the session did not read this host's messages for " +
                     std::to_string(kStallLimit / 1s) + " s");
                running = false;
            }
            engine_.check();
            if (toolWatch_ && Clock::now() >= toolWatch_->nextLook() && engine_.trouble().empty())
                lookAtTool();
            if (recorder_.check()) engine_.event(recordEvent(false));
            if (!engine_.trouble().empty() && running) {
                fail(engine_.trouble());
                running = false;
            }
        }
    }

    // A look at the audio tool, the engine's child: korva says once, plainly, that it did not
    // start or that it has ended, since the host then stays in the session without it.
    void lookAtTool() {
        const pid_t engine = engine_.pid();
        std::optional<ToolWatch::Seen> found;
        if (const auto& seen = toolWatch_->seen()) {
            auto st = toolProcess(seen->pid, engine);
            if (st && st->started == seen->started) found = seen;
        } else {
            for (int child : childrenOf(engine))
                if (auto st = toolProcess(child, engine)) {
                    found = ToolWatch::Seen{st->pid, st->started, startedAt(st->started)};
                    break;
                }
        }
        switch (toolWatch_->looked(Clock::now(), found)) {
            case ToolWatch::News::None:
                break;
            case ToolWatch::News::DidNotStart:
                complain(
                    "the audio tool on this host did not start (see its message above); this "
                    "host is in the session, but nobody hears it and it hears nobody");
                break;
            case ToolWatch::News::Ended:
                complain(
                    "the audio tool on this host has ended; this host is still in the session, "
                    "but nobody hears it and it hears nobody (quit leaves the session)");
                break;
        }
    }

    // Recording on this host: the recorder starts first, so that it hears the first copies the
    // engine's tools make once their feed is on.
    void record(const RecordCommand& r, const std::string& line) {
        if (r.kind == RecordCommand::Malformed) {
            complain("not understood: " + printable(line) + " (record on [DIR], or record off)");
        } else if (r.kind == RecordCommand::Off) {
            if (!recorder_.recording()) return complain("not recording");
            engine_.event(recordEvent(false));
            recorder_.stop();
        } else if (recorder_.recording()) {
            complain("already recording into " + recorder_.dir());
        } else {
            if (!r.dir.empty())
                recordDir_ = r.dir;
            else if (recordDir_.empty())
                recordDir_ = defaultRecordingDir(std::time(nullptr));
            if (recorder_.start(dir_, recordDir_)) engine_.event(recordEvent(true));
        }
    }

    // The coordinator's connection on a member host; false when this host's part is over.
    bool fromCoordinatorLink(short revents) {
        if ((revents & POLLOUT) && !coordinator_.out.flush(coordinator_.fd)) {
            fail("lost the connection to the session");
            return false;
        }
        if (!(revents & (POLLIN | POLLHUP | POLLERR)) || engine_.busy()) return true;
        bool open = readInto(coordinator_.fd, coordinator_.input);
        while (auto l = takeLine(coordinator_.input))
            if (!(l = opened(*l)) || !fromCoordinator(*l)) return false;
        if (overlong(coordinator_.input)) {
            fail("malformed message from the session: a line longer than " +
                 std::to_string(kMaxLine) + " bytes");
            return false;
        }
        if (!open) {
            fail("lost the connection to the session");
            return false;
        }
        return true;
    }

    Clock::time_point nextDeadline() const {
        auto next = engine_.nextDeadline();
        if (toolWatch_) next = std::min(next, toolWatch_->nextLook());
        for (const Pending& p : pending_) next = std::min(next, p.deadline);
        for (const Link& h : hosts_)
            if (!h.out.empty()) next = std::min(next, h.out.stallDeadline());
        if (!coordinator_.out.empty()) next = std::min(next, coordinator_.out.stallDeadline());
        return next;
    }

    // Leaves the session from whatever state korva is in. Nothing here waits on a peer: the
    // last lines go out as far as the peers take them at once, and the engine is given a
    // bounded time to end.
    void shutdown() {
        recorder_.finish();
        for (Pending& p : pending_) p.link.close();
        if (coordinating()) {
            for (Link& h : hosts_) h.send("QUIT");
            engine_.quit();
            for (Link& h : hosts_) h.close();
            if (listener_ >= 0) ::close(listener_);
        } else {
            // The engine ends first, so that this host's tools say goodbye to the other members
            // before the session forgets this host.
            engine_.quit();
            if (table_ && coordinator_.fd >= 0) coordinator_.send("BYE");
            coordinator_.close();
        }
    }

    std::string dir_;
    uint16_t port_;
    std::string coordinatorHost_;
    std::string code_;  // canonical join code; empty in an open session
    bool madeCode_ = false;
    seal::Salt salt_{};          // the coordinator's value for this session's key
    KeyDirectory keyDirectory_;  // declared before the engine: removed after the engine has ended
    JoinAttempts attempts_;
    // Connections turned away before they proved anything are said at most once a second per
    // kind, with the count since: a flood of connections must not flood the log.
    ThrottledReport crowdReport_, failuresReport_, notKorvaReport_, noHelloReport_,
        otherModeReport_;
    Engine engine_;
    std::optional<ToolWatch> toolWatch_;  // set once the engine has the table
    Recorder recorder_{say, complain};
    std::string recordDir_;       // where recording goes on: the directory given last
    std::optional<Table> table_;  // set once the session is opened or the welcome taken
    uint32_t self_ = 0;
    int listener_ = -1;
    Link coordinator_;
    std::vector<Link> hosts_;
    std::vector<Pending> pending_;
    std::string input_;
    bool inputOpen_ = true, interactive_ = false, skipping_ = false;
    bool failed_ = false;  // the session ended for this host through an error
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::string recordDir, problem;
    if (!takeRecordOption(args, recordDir, &problem)) {
        complain(problem);
        std::fputs(kTryHelp, stderr);
        return 2;
    }
    Options options = parseOptions(args);
    switch (options.kind) {
        case Options::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case Options::Version:
            std::fputs("korva (rqconf) " RQ_VERSION "\n", stdout);
            return 0;
        case Options::Usage:
            complain(options.problem.empty() ? "the command line is not understood"
                                             : options.problem);
            std::fputs(kTryHelp, stderr);
            return 2;
        case Options::BadPort:
            complain("not a port: " + options.badPort);
            return 1;
        case Options::CodeInArguments:
            complain(
                "a join code is never given on the command line, where every user of the "
                "machine can read it: use the prompt, KORVA_CODE or --code-file FILE");
            return 1;
        case Options::NewCode:
            std::printf("%s\n", seal::makeCode().c_str());
            return 0;
        case Options::Run:
            break;
    }
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        complain(std::string("cannot make a pipe: ") + std::strerror(errno));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A hang-up (the terminal closed) ends korva as quit does, so that the session key goes with
    // it; korva started with the hang-up ignored keeps it ignored.
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &sa, nullptr);
    // Without ZEF_PATH an installed korva names its own installation in it, for the engine and
    // the tools the engine starts.
    const char* dir = std::getenv("ZEF_PATH");
    std::string installed, looked;
    if (!dir && !(installed = installedToolDir(KORVA_TOOL_DIR, &looked)).empty()) {
        setenv("ZEF_PATH", installed.c_str(), 1);
        dir = installed.c_str();
    }
    if (!dir) {
        complain("ZEF_PATH is not set: it must name the installation directory (there is no " +
                 (looked.empty() ? std::string("engine") : looked + "/engine") + ")");
        return 1;
    }
    // Key directories of korvas of this user that were killed, wherever korva may have put them.
    std::vector<std::string> bases = keyBases();
    bases.emplace_back("/tmp");
    for (std::size_t i = 0; i < bases.size(); ++i)
        if (std::find(bases.begin(), bases.begin() + long(i), bases[i]) == bases.begin() + long(i))
            sweepAbandonedKeyDirectories(bases[i]);
    std::string code;
    bool made = false;
    if (!options.open) {
        // Before a person is asked for the code, the session must be there: a host that does
        // not resolve or has no korva listening is said at once. The connection closes unused,
        // since the coordinator waits only seconds for a hello; the join connects afresh.
        int tty = -1;
        if (codeFromPrompt(options) && (tty = openTerminal()) >= 0) {
            std::string error;
            int probe = connectToHost(options.coordinator, options.port, error);
            if (probe >= 0) close(probe);
            if (probe < 0) {
                close(tty);
                complain(stopRequested ? "stopped before the session was joined" : error);
                return 1;
            }
        }
        CodeSource source = obtainCode(options, tty);
        if (tty >= 0) close(tty);
        if (!source.error.empty()) {
            complain(source.error);
            return 1;
        }
        code = source.code;
        made = source.made;
    } else {
        // An open session has no key: a stray one from the caller's environment is not passed on,
        // nor a code.
        unsetenv("ZEF_KEY_FILE");
        unsetenv("KORVA_CODE");
    }
    if (stopRequested) return 1;
    Korva korva(dir, options.port, options.coordinator, code, made);
    korva.recordFromStart(recordDir);
    return korva.run();
}
