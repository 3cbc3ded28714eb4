// korva: a stand-in for the collaboration framework. On every host it starts the engine from the
// installation directory, takes its registration and sends it the session's Events. One host
// opens the session and coordinates it: it keeps the one ordered member table and tells every
// other host's korva of each join and leave in the same order, so that every engine assigns the
// same member handles.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/host.h"
#include "lib/wire.h"

namespace {

constexpr uint16_t kDefaultPort = 4990;
constexpr int32_t kSessionEvent = 1;  // type used for session Events; the engine ignores it
constexpr int32_t kEchoEvent = 51;
constexpr int32_t kAid = 1, kSid = 1, kAt = 1;
constexpr uint8_t kNewSession = 0x3C, kNewPart = 0x3D, kQuit = 0x3E, kDeletePart = 0x3F;
constexpr const char* kHello = "HELLO korva 1";
constexpr std::size_t kMaxLine = 1024;

const char* kUsage =
    "usage: korva [--port PORT]                 open a session on this host\n"
    "       korva --join HOST [--port PORT]     join the session opened on HOST\n"
    "\n"
    "Stands in for the collaboration framework. korva starts $ZEF_PATH/engine as the framework\n"
    "would (the engine then starts the media tools), waits for its registration and tells it\n"
    "who is in the session.\n"
    "\n"
    "The host that opens the session is its member 1 and coordinates it: the korva of every\n"
    "other host connects to it on TCP port PORT (default 4990) and is told the member table;\n"
    "every join and leave then reaches all hosts in the same order. A host whose korva ends or\n"
    "loses its connection leaves the session; when the opening host's korva ends, the session\n"
    "ends everywhere.\n"
    "\n"
    "Commands, one per line on standard input:\n"
    "  quit                 leave (on the opening host: end the session for everybody)\n"
    "  echo TEXT            send an echo Event and wait for the engine to return it\n"
    "  join ADDRESS         (opening host) a participant without korva joins from ADDRESS\n"
    "  leave ADDRESS        (opening host) every member at ADDRESS leaves\n"
    "SIGINT and SIGTERM act as quit, and so does the end of standard input when it is a\n"
    "terminal; otherwise korva keeps running after its standard input ends.\n";

volatile sig_atomic_t stopRequested = 0;
void onStop(int) {
    stopRequested = 1;
}

std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

bool parseAddress(const std::string& text, uint32_t& address) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    address = a.s_addr;
    return true;
}

void say(const std::string& text) {
    std::printf("korva: %s\n", text.c_str());
    std::fflush(stdout);
}

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "korva: %s\n", text.c_str());
    std::exit(1);
}

// A stream connection read line by line.
struct LineConn {
    int fd = -1;
    std::string pending;
    // Reads what is there; false at end of stream, on error or when a line is too long.
    bool fill() {
        char chunk[512];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        pending.append(chunk, std::size_t(n));
        return pending.size() <= kMaxLine || pending.find('\n') != std::string::npos;
    }
    std::optional<std::string> line() {
        auto nl = pending.find('\n');
        if (nl == std::string::npos) return std::nullopt;
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
    }
    void send(const std::string& l) const {
        std::string b = l + "\n";
        writeFully(fd, b.data(), b.size());
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The engine of this host and its framework channel. Every socket of korva's own is opened
// close-on-exec: the engine and the tools it starts must not hold korva's connections open (a
// host whose korva dies would otherwise never be seen to leave).
class Engine {
  public:
    void start(const std::string& dir) {
        std::string path = dir + "/engine";
        if (access(path.c_str(), X_OK) != 0) die("cannot run " + path);
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            die("cannot open a port for the engine");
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
            ::close(listener);
            std::string aid = std::to_string(kAid), sid = std::to_string(kSid),
                        at = std::to_string(kAt);
            execl(path.c_str(), path.c_str(), aid.c_str(), sid.c_str(), at.c_str(), port.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait for the engine's connection, or for the engine to end without making one.
        pollfd p{listener, POLLIN, 0};
        for (int tenth = 0; poll(&p, 1, 100) <= 0; ++tenth) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                die("the engine ended before registering (status " + std::to_string(exitCode()) +
                    ")");
            }
            if (tenth == 100) {
                kill(pid_, SIGKILL);
                die("the engine did not connect within 10 s");
            }
        }
        channel_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }

    // The start is over once the session's first Events are out.
    void started() { setpriority(PRIO_PROCESS, 0, ownPriority_); }

    // Reads and checks the engine's registration. The caller sends the session's first Events
    // before this: the engine starts its tools right after registering, and a tool that attaches
    // before the engine has read the new session is told to quit by it.
    void checkRegistration() {
        uint8_t reg[12];
        pollfd c{channel_, POLLIN, 0};
        if (poll(&c, 1, 5000) <= 0 || readFully(channel_, reg, sizeof reg) != 1 ||
            int32_t(get32(reg)) != kAid || int32_t(get32(reg + 4)) != kSid ||
            int32_t(get32(reg + 8)) != kAt) {
            kill(pid_, SIGKILL);
            die("the engine's registration is not AID, SID, AT");
        }
    }

    int channel() const { return channel_; }

    // Sends one Event, or, while a batch is open, adds it to the batch.
    void event(std::vector<uint8_t> data, int32_t type = kSessionEvent) {
        std::size_t at = out_.size();
        out_.resize(at + 8);
        put32(&out_[at], uint32_t(type));
        put32(&out_[at + 4], uint32_t(data.size()));
        out_.insert(out_.end(), data.begin(), data.end());
        if (!batching_) flush();
    }
    // Events between beginBatch and flush go out in one write.
    void beginBatch() { batching_ = true; }
    void flush() {
        batching_ = false;
        writeFully(channel_, out_.data(), out_.size());
        out_.clear();
    }
    void newSession(int number, uint32_t initiator) {
        event(withAddress({kNewSession, uint8_t(number)}, initiator));
    }
    void newPart(uint32_t address) { event(withAddress({kNewPart}, address)); }
    void deletePart(uint32_t address) { event(withAddress({kDeletePart}, address)); }

    // Reads one Event the engine sent (echoes); false when the channel ended.
    bool readEvent(std::vector<uint8_t>& data) {
        uint8_t head[8];
        if (readFully(channel_, head, sizeof head) != 1) return false;
        int32_t length = int32_t(get32(head + 4));
        if (length < 0 || length > kMaxPayload) return false;
        data.resize(std::size_t(length));
        return length == 0 || readFully(channel_, data.data(), data.size()) == 1;
    }

    // Ends the engine and reports how it ended.
    void quit() {
        if (pid_ < 0) return;
        event({kQuit});
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        say("engine ended with status " + std::to_string(exitCode()));
    }

  private:
    static std::vector<uint8_t> withAddress(std::vector<uint8_t> bytes, uint32_t address) {
        const auto* a = reinterpret_cast<const uint8_t*>(&address);
        bytes.insert(bytes.end(), a, a + 4);
        return bytes;
    }
    int exitCode() const {
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    pid_t pid_ = -1;
    int status_ = 0;
    int channel_ = -1;
    std::vector<uint8_t> out_;
    bool batching_ = false;
    int ownPriority_ = 0;
};

// The session's member table as every engine holds it: slot = member handle, 0 = free. A new
// participant takes the lowest free slot, as the engines do.
struct Table {
    std::array<uint32_t, kMaxMembers> slot{};
    int find(uint32_t address) const {
        for (int h = 0; h < kMaxMembers; ++h)
            if (slot[std::size_t(h)] == address && address) return h;
        return -1;
    }
    bool full() const {
        for (uint32_t a : slot)
            if (!a) return false;
        return true;
    }
    int add(uint32_t address) {
        for (int h = 0; h < kMaxMembers; ++h)
            if (!slot[std::size_t(h)]) {
                slot[std::size_t(h)] = address;
                return h;
            }
        return -1;
    }
    std::string describe() const {
        std::string text;
        int last = kMaxMembers - 1;
        while (last > 0 && !slot[std::size_t(last)]) --last;
        for (int h = 0; h <= last; ++h)
            text += (h ? " " : "") + (slot[std::size_t(h)] ? dotted(slot[std::size_t(h)]) : "-");
        return text;
    }
};

// Brings a freshly started engine to the table: a new session with this host as member
// own + 1, then every slot in handle order, holes filled by placeholders that leave again at
// once, so that the engine's handles match the table's slots. All in one write, as soon as the
// engine has connected; its registration is checked afterwards.
void replay(Engine& engine, const Table& table, int own) {
    engine.beginBatch();
    engine.newSession(own + 1, table.slot[0]);
    int last = kMaxMembers - 1;
    while (last > 0 && !table.slot[std::size_t(last)]) --last;
    std::vector<uint32_t> placeholders;
    for (int h = 1; h <= last; ++h) {
        uint32_t a = table.slot[std::size_t(h)];
        if (!a) {
            a = htonl(0x7FFE0000u | uint32_t(h));  // 127.254.0.h, never a real member
            placeholders.push_back(a);
        }
        engine.newPart(a);
    }
    for (uint32_t a : placeholders) engine.deletePart(a);
    engine.flush();
    engine.started();
    engine.checkRegistration();
}

class Korva {
  public:
    Korva(std::string dir, uint16_t port, std::string coordinator)
        : dir_(std::move(dir)), port_(port), coordinatorHost_(std::move(coordinator)) {}

    int run() {
        if (coordinatorHost_.empty())
            open();
        else
            join();
        loop();
        return failed_ ? 1 : 0;
    }

  private:
    bool coordinating() const { return coordinatorHost_.empty(); }

    void open() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port_);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 8) != 0)
            die("cannot listen on port " + std::to_string(port_) + ": " + std::strerror(errno));
        self_ = ownHostAddress();
        table_.slot[0] = self_;
        own_ = 0;
        engine_.start(dir_);
        replay(engine_, table_, own_);
        say("session opened by " + dotted(self_) + " (member 1); hosts join with: korva --join " +
            dotted(self_) + (port_ != kDefaultPort ? " --port " + std::to_string(port_) : ""));
    }

    void join() {
        addrinfo hints{}, *found = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(coordinatorHost_.c_str(), std::to_string(port_).c_str(), &hints, &found) !=
            0)
            die("cannot resolve " + coordinatorHost_);
        coordinator_.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int ok = connect(coordinator_.fd, found->ai_addr, found->ai_addrlen);
        freeaddrinfo(found);
        if (ok != 0)
            die("cannot reach the session at " + coordinatorHost_ + ":" + std::to_string(port_) +
                ": " + std::strerror(errno));
        sockaddr_in me{};
        socklen_t len = sizeof me;
        getsockname(coordinator_.fd, reinterpret_cast<sockaddr*>(&me), &len);
        self_ = me.sin_addr.s_addr;
        coordinator_.send(kHello);
        // The welcome names this host's slot and the whole table.
        std::optional<std::string> welcome;
        pollfd p{coordinator_.fd, POLLIN, 0};
        while (!welcome) {
            if (poll(&p, 1, 10000) <= 0 || !coordinator_.fill())
                die("the session at " + coordinatorHost_ + " did not answer");
            welcome = coordinator_.line();
        }
        std::istringstream words(*welcome);
        std::string word;
        words >> word;
        if (word == "REFUSED") {
            std::string why;
            std::getline(words >> std::ws, why);
            die("the session refused this host: " + why);
        }
        int slot = -1;
        if (word != "WELCOME" || !(words >> slot) || slot < 1 || slot >= kMaxMembers)
            die("the session sent a malformed welcome");
        for (int h = 0; h < kMaxMembers && words >> word; ++h)
            if (word != "-" && !parseAddress(word, table_.slot[std::size_t(h)]))
                die("the session sent a malformed welcome");
        if (!table_.slot[0] || table_.slot[std::size_t(slot)] != self_)
            die("the session sent a malformed welcome");
        own_ = slot;
        engine_.start(dir_);
        replay(engine_, table_, own_);
        say("joined the session of " + dotted(table_.slot[0]) + " as member " +
            std::to_string(own_ + 1) + "; members: " + table_.describe());
    }

    // A participant joins: every engine and every other host learns it in the same order.
    void announceJoin(uint32_t address, const LineConn* except) {
        int h = table_.add(address);
        engine_.newPart(address);
        for (const LineConn& c : hosts_)
            if (&c != except) c.send("JOIN " + dotted(address));
        say("member " + std::to_string(h + 1) + " joined from " + dotted(address));
    }

    void announceLeave(uint32_t address) {
        int h = table_.find(address);
        if (h < 0) return;
        table_.slot[std::size_t(h)] = 0;
        engine_.deletePart(address);
        for (const LineConn& c : hosts_) c.send("LEAVE " + dotted(address));
        say("member " + std::to_string(h + 1) + " at " + dotted(address) + " left");
    }

    // A connection to the coordination port waits, without holding up the session, for its
    // hello; one that says something else, or nothing within a few seconds, is turned away.
    struct Pending {
        LineConn conn;
        uint32_t address = 0;
        std::chrono::steady_clock::time_point deadline;
    };

    void acceptHost() {
        Pending p;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        p.conn.fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (p.conn.fd < 0) return;
        p.address = peer.sin_addr.s_addr;
        p.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        pending_.push_back(std::move(p));
    }

    // Reads from a waiting connection; true when it is settled (admitted or turned away).
    bool greet(Pending& p) {
        bool open = p.conn.fill();
        std::optional<std::string> hello = p.conn.line();
        if (!hello && open) return false;
        if (!hello || *hello != kHello) {
            std::fprintf(stderr, "korva: turned away %s: not a korva\n", dotted(p.address).c_str());
            p.conn.close();
            return true;
        }
        admit(p.conn, p.address);
        return true;
    }

    void admit(LineConn& c, uint32_t address) {
        std::string refusal = table_.find(address) >= 0 ? "already in the session"
                              : table_.full()           ? "the session is full"
                                                        : "";
        if (!refusal.empty()) {
            c.send("REFUSED " + refusal);
            std::fprintf(stderr, "korva: refused %s: %s\n", dotted(address).c_str(),
                         refusal.c_str());
            c.close();
            return;
        }
        hosts_.push_back(c);
        announceJoin(address, &hosts_.back());
        hosts_.back().send("WELCOME " + std::to_string(table_.find(address)) + " " +
                           table_.describe());
        hostAddress_.push_back(address);
    }

    void expirePending() {
        auto now = std::chrono::steady_clock::now();
        std::erase_if(pending_, [&](Pending& p) {
            if (now < p.deadline) return false;
            std::fprintf(stderr, "korva: turned away %s: no hello\n", dotted(p.address).c_str());
            p.conn.close();
            return true;
        });
    }

    void dropHost(std::size_t i) {
        uint32_t address = hostAddress_[i];
        hosts_[i].close();
        hosts_.erase(hosts_.begin() + long(i));
        hostAddress_.erase(hostAddress_.begin() + long(i));
        announceLeave(address);
    }

    // A line from the coordinator: JOIN a, LEAVE a or QUIT. Anything else ends this host's part,
    // since its table could no longer be trusted.
    bool fromCoordinator(const std::string& l) {
        std::istringstream words(l);
        std::string verb, arg;
        uint32_t address = 0;
        words >> verb;
        if (verb == "QUIT") {
            say("the session was ended by " + dotted(table_.slot[0]));
            return false;
        }
        bool known = (verb == "JOIN" || verb == "LEAVE") && words >> arg &&
                     parseAddress(arg, address) && address != 0;
        // A join of a member already present, or beyond the table, would leave this engine's
        // table different from everybody else's.
        if (known && verb == "JOIN" && (table_.find(address) >= 0 || table_.full())) known = false;
        if (known) {
            if (verb == "JOIN") {
                int h = table_.add(address);
                engine_.newPart(address);
                say("member " + std::to_string(h + 1) + " joined from " + arg);
            } else {
                int h = table_.find(address);
                if (h >= 0) table_.slot[std::size_t(h)] = 0;
                engine_.deletePart(address);
                say("member at " + arg + " left");
            }
            return true;
        }
        std::fprintf(stderr, "korva: malformed message from the session: %s\n", l.c_str());
        failed_ = true;
        return false;
    }

    // A command typed on standard input; false to leave.
    bool command(const std::string& line) {
        std::istringstream words(line);
        std::string verb, arg;
        words >> verb;
        uint32_t address = 0;
        if (verb.empty()) return true;
        if (verb == "quit") return false;
        if (verb == "echo") {
            std::getline(words >> std::ws, arg);
            engine_.event({arg.begin(), arg.end()}, kEchoEvent);
            std::vector<uint8_t> data;
            if (!engine_.readEvent(data)) {
                std::fprintf(stderr, "korva: the engine closed the channel\n");
                return false;
            }
            say("echo returned (" + std::to_string(data.size()) + " bytes)");
        } else if (coordinating() && (verb == "join" || verb == "leave") && words >> arg &&
                   parseAddress(arg, address)) {
            if (verb == "leave") {
                announceLeave(address);
            } else if (table_.find(address) >= 0) {
                std::fprintf(stderr, "korva: %s is already in the session\n", arg.c_str());
            } else if (table_.full()) {
                std::fprintf(stderr, "korva: the session is full\n");
            } else {
                announceJoin(address, nullptr);
            }
        } else {
            std::fprintf(stderr, "korva: not understood: %s\n", line.c_str());
        }
        return true;
    }

    void loop() {
        LineConn input{0, {}};
        // Commands come from standard input while it is open. Where it is not a terminal (korva
        // started in the background, or from a script), its end does not end the session:
        // SIGINT, SIGTERM or the session's end do.
        bool inputOpen = true;
        const bool interactive = isatty(0);
        bool running = true;
        // Lines that came with the welcome are the first news from the session.
        if (!coordinating())
            while (auto l = coordinator_.line()) running = running && fromCoordinator(*l);
        while (running && !stopRequested) {
            std::vector<pollfd> fds;
            fds.push_back({engine_.channel(), POLLIN, 0});
            fds.push_back({inputOpen ? 0 : -1, POLLIN, 0});
            fds.push_back({coordinating() ? listener_ : coordinator_.fd, POLLIN, 0});
            for (const LineConn& c : hosts_) fds.push_back({c.fd, POLLIN, 0});
            for (const Pending& p : pending_) fds.push_back({p.conn.fd, POLLIN, 0});
            // What the descriptors stand for as polled: handling may add hosts and waiting
            // connections, which are polled from the next pass on.
            const std::size_t hostCount = hosts_.size(), pendingCount = pending_.size();
            if (poll(fds.data(), fds.size(), 500) <= 0) {
                expirePending();
                continue;
            }
            if (fds[0].revents) {
                // The engine only ever returns echoes; anything unreadable means it is gone.
                std::vector<uint8_t> stray;
                if (!engine_.readEvent(stray)) {
                    std::fprintf(stderr, "korva: the engine ended unexpectedly\n");
                    failed_ = true;
                    break;
                }
            }
            if (fds[1].revents) {
                if (!input.fill()) {
                    inputOpen = false;
                    if (interactive) running = false;
                }
                while (auto l = input.line()) running = running && command(*l);
            }
            if (fds[2].revents) {
                if (coordinating()) {
                    acceptHost();
                } else {
                    bool open = coordinator_.fill();
                    while (auto l = coordinator_.line()) running = running && fromCoordinator(*l);
                    if (!open && running) {
                        std::fprintf(stderr, "korva: lost the connection to the session\n");
                        failed_ = true;
                        running = false;
                    }
                }
            }
            for (std::size_t i = hostCount; i-- > 0;) {
                if (!fds[3 + i].revents) continue;
                LineConn& c = hosts_[i];
                bool alive = c.fill();
                while (auto l = c.line())
                    if (alive) alive = *l != "BYE";
                if (!alive) dropHost(i);
            }
            // Admitting a host appends to hosts_, so waiting connections are settled last.
            std::vector<Pending> waiting;
            for (std::size_t i = 0; i < pending_.size(); ++i) {
                bool ready = i < pendingCount && fds[3 + hostCount + i].revents;
                if (!(ready && greet(pending_[i]))) waiting.push_back(std::move(pending_[i]));
            }
            pending_ = std::move(waiting);
            expirePending();
        }
        for (Pending& p : pending_) p.conn.close();
        if (coordinating()) {
            for (const LineConn& c : hosts_) c.send("QUIT");
            engine_.quit();
        } else {
            // The engine ends first, so that this host's tools say goodbye to the other members
            // before the session forgets this host.
            engine_.quit();
            coordinator_.send("BYE");
        }
    }

    std::string dir_;
    uint16_t port_;
    std::string coordinatorHost_;
    Engine engine_;
    Table table_;
    uint32_t self_ = 0;
    int own_ = 0;
    int listener_ = -1;
    LineConn coordinator_;
    std::vector<LineConn> hosts_;
    std::vector<uint32_t> hostAddress_;
    std::vector<Pending> pending_;
    bool failed_ = false;  // the session ended for this host through an error
};

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = kDefaultPort;
    std::string coordinator;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if ((a == "--port" || a == "--join") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--join") {
                coordinator = v;
            } else {
                int p = std::atoi(v.c_str());
                if (p <= 0 || p > 65535) die("not a port: " + v);
                port = uint16_t(p);
            }
            continue;
        }
        std::fputs(kUsage, stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const char* dir = std::getenv("ZEF_PATH");
    if (!dir) die("ZEF_PATH is not set: it must name the installation directory");
    return Korva(dir, port, coordinator).run();
}
