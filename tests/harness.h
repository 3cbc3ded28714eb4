// Test harness for the real programs: private network namespaces, child processes with captured
// output, a stand-in for the Korva framework, and stand-in applications on the control port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"
#include "lib/common.h"
#include "tests/net.h"

namespace harness {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A descriptor that closes itself.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

[[noreturn]] inline void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

inline uint32_t ipv4(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Waits until fd is readable; false on timeout.
inline bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, int(timeout.count())) > 0;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch directory removed at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/rqtest.XXXXXX";
        if (!mkdtemp(tmpl)) fail("mkdtemp");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Process ids of the running children of a process.
inline std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> found;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = slurp(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid && state != "Z") found.push_back(std::stoi(name));
    }
    return found;
}

// A child process with standard output and error captured in files.
class Process {
  public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
        outPath_ = dir_.path / "stdout";
        errPath_ = dir_.path / "stderr";
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // The program gets none of the test's own descriptors: a socket of the test held
            // open by a program it started would hide the test's own closes from peers.
            close_range(3, ~0u, 0);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(126);
        }
    }
    Process(const Process&) = delete;
    ~Process() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    bool running() const { return !status_.has_value(); }

    // The exit status, or nullopt when the process is still running after timeout. A process
    // killed by a signal reports 128 + signal.
    std::optional<int> wait(std::chrono::milliseconds timeout = 30s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }

    void signal(int sig) { kill(pid_, sig); }
    std::string out() const { return slurp(outPath_); }
    std::string err() const { return slurp(errPath_); }

    // Number of open descriptors of the process.
    int openDescriptors() const {
        int n = 0;
        for ([[maybe_unused]] auto& e :
             fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
            ++n;
        return n;
    }

    // Process ids of the running children of the process.
    std::vector<pid_t> children() const { return childrenOf(pid_); }

  private:
    TempDir dir_;
    fs::path outPath_, errPath_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Framework Event as seen on the channel.
struct RawEvent {
    int32_t type = 0;
    std::vector<uint8_t> data;
};

// Stand-in for Korva: listens on an ephemeral port, takes the engine's registration and sends
// it Events.
class FakeKorva {
  public:
    FakeKorva() {
        listen_.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
        socklen_t len = sizeof a;
        getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listen_.get(), 4);
    }

    uint16_t port() const { return port_; }

    // Accepts the engine's connection and returns the 12 registration bytes (empty on failure).
    std::vector<uint8_t> accept(std::chrono::milliseconds timeout = 20s) {
        if (!readable(listen_.get(), timeout)) return {};
        channel_.reset(::accept(listen_.get(), nullptr, nullptr));
        std::vector<uint8_t> reg(12);
        if (!readable(channel_.get(), timeout) || readAll(channel_.get(), reg.data(), 12) != 1)
            return {};
        return reg;
    }

    int channel() const { return channel_.get(); }
    void close() { channel_.reset(); }

    void send(int32_t type, const std::vector<uint8_t>& data) {
        sendRaw(type, int32_t(data.size()), data);
    }

    // Writes an Event head with any length, followed by the given bytes.
    void sendRaw(int32_t type, int32_t length, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> b(framework::kEventHeadSize);
        put32(&b[0], uint32_t(type));
        put32(&b[4], uint32_t(length));
        b.insert(b.end(), data.begin(), data.end());
        writeAll(channel_.get(), b.data(), int(b.size()));
    }

    std::optional<RawEvent> read(std::chrono::milliseconds timeout = 20s) {
        if (!readable(channel_.get(), timeout)) return std::nullopt;
        uint8_t head[framework::kEventHeadSize];
        if (readAll(channel_.get(), head, sizeof head) != 1) return std::nullopt;
        RawEvent e;
        e.type = int32_t(get32(head));
        e.data.resize(get32(head + 4));
        if (!e.data.empty() && readAll(channel_.get(), e.data.data(), int(e.data.size())) != 1)
            return std::nullopt;
        return e;
    }

    static std::vector<uint8_t> withAddress(std::vector<uint8_t> bytes, uint32_t address) {
        const auto* a = reinterpret_cast<const uint8_t*>(&address);
        bytes.insert(bytes.end(), a, a + 4);
        return bytes;
    }
    void newSession(uint8_t number, uint32_t initiator) {
        send(framework::kSessionEvent, withAddress({framework::kNewSession, number}, initiator));
    }
    void newPart(uint32_t address) {
        send(framework::kSessionEvent, withAddress({framework::kNewPart}, address));
    }
    void deletePart(uint32_t address) {
        send(framework::kSessionEvent, withAddress({framework::kDeletePart}, address));
    }
    void quit() { send(framework::kSessionEvent, {framework::kQuitEngine}); }

    // Returns once the engine has handled every Event sent before: an echo Event that selects
    // nothing comes back only after them.
    bool sync() {
        send(framework::kEchoEvent, {'A'});
        auto e = read();
        return e && e->type == framework::kEchoEvent && e->data == std::vector<uint8_t>{'A'};
    }

  private:
    Fd listen_, channel_;
    uint16_t port_ = 0;
};

// The 56 wire bytes of a header with only tag and length set.
inline std::array<uint8_t, kHeaderSize> wireHeader(uint8_t tag, int32_t length) {
    ControlHeader h;
    h.tag = tag;
    return packHeader(h, length);
}

// One control message as received.
struct Message {
    ControlHeader header;
    std::vector<uint8_t> payload;
};

// Short text for a message from the engine: "ADD 2", "DELETE 1", "LOCAL 0", "QUIT", "TAG 24".
inline std::string describe(const Message& m) {
    auto handle = [&]() -> std::string {
        if (m.payload.size() < 4) return "?";
        return std::to_string(int32_t(get32(m.payload.data())));
    };
    switch (m.header.tag) {
        case TAG_ADD_MEMBER:
            return "ADD " + (m.payload.empty() ? std::string("?") : std::to_string(m.payload[0]));
        case TAG_DELETE_MEMBER:
            return "DELETE " + handle();
        case TAG_LOCAL_MEMBER:
            return "LOCAL " + handle();
        case TAG_QUIT:
            return "QUIT";
        default:
            return "TAG " + std::to_string(m.header.tag);
    }
}

// Stand-in application on a control port: connects, optionally attaches, reads messages.
class FakeApp {
  public:
    // Connects to the control port of address (network order); throws when it cannot.
    explicit FakeApp(uint32_t address = htonl(INADDR_LOOPBACK), int socketFd = -1) {
        fd_.reset(socketFd >= 0 ? socketFd : socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address;
        a.sin_port = htons(kControlPort);
        if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
    }

    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

    void send(uint8_t tag, const std::vector<uint8_t>& payload = {}) {
        ControlHeader h;
        h.tag = tag;
        sendControlMessage(fd_.get(), h, payload.data(), int(payload.size()));
    }
    void attach(uint16_t port = 12567) {
        std::vector<uint8_t> p(2);
        put16(p.data(), port);
        send(TAG_APP_ATTACH, p);
    }
    void detach() { send(TAG_APP_DETACH, {0, 0, 0x31, 0x17}); }

    // The next message, or nullopt on timeout or end of stream.
    std::optional<Message> next(std::chrono::milliseconds timeout = 20s) {
        if (!readable(fd_.get(), timeout)) return std::nullopt;
        Message m;
        if (readMsgHeader(fd_.get(), m.header) != 1) return std::nullopt;
        if (m.header.length > 0) {
            m.payload.resize(std::size_t(m.header.length));
            if (readAll(fd_.get(), m.payload.data(), m.header.length) != 1) return std::nullopt;
        }
        received.push_back(m);
        return m;
    }

    // Descriptions of the next n messages (fewer when they stop coming).
    std::vector<std::string> take(std::size_t n, std::chrono::milliseconds timeout = 20s) {
        std::vector<std::string> got;
        while (got.size() < n) {
            auto m = next(timeout);
            if (!m) break;
            got.push_back(describe(*m));
        }
        return got;
    }

    // True when the engine closed the connection (end of stream within timeout).
    bool closedByPeer(std::chrono::milliseconds timeout = 20s) {
        if (!readable(fd_.get(), timeout)) return false;
        char c;
        return recv(fd_.get(), &c, 1, MSG_PEEK) == 0;
    }

    // True when nothing arrives within quiet.
    bool silent(std::chrono::milliseconds quiet = 200ms) { return !readable(fd_.get(), quiet); }

    std::vector<Message> received;

  private:
    Fd fd_;
};

// Runs the calling thread inside another network namespace while it lives; sockets made and
// processes started meanwhile belong to that namespace and stay there.
class InNamespace {
  public:
    explicit InNamespace(const std::string& name) {
        Fd target(open(("/run/netns/" + name).c_str(), O_RDONLY));
        if (!target) fail("open namespace " + name);
        enter(target.get());
    }
    // The namespace of a descriptor of /proc/PID/ns/net.
    explicit InNamespace(int namespaceFd) { enter(namespaceFd); }
    ~InNamespace() { setns(home_.get(), CLONE_NEWNET); }
    InNamespace(const InNamespace&) = delete;

  private:
    void enter(int target) {
        home_.reset(open("/proc/thread-self/ns/net", O_RDONLY));
        if (setns(target, CLONE_NEWNET) != 0) fail("setns");
    }
    Fd home_;
};

// Hosts on one Ethernet segment: a bridge in the caller's namespace and a namespace per host,
// each joined to the bridge by a veth pair, with address 10.30.0.<k+1>/24 on its eth0 and a
// default route there (so that the host has a primary address and can join multicast groups).
class Lan {
  public:
    explicit Lan(int hosts) {
        removeAbandoned();
        prefix_ = "rq" + std::to_string(getpid()) + "x" + std::to_string(counter()++);
        run("ip link add " + prefix_ + "br type bridge && ip link set " + prefix_ + "br up");
        for (int k = 0; k < hosts; ++k) {
            std::string ns = prefix_ + "h" + std::to_string(k);
            std::string veth = prefix_ + "v" + std::to_string(k);
            run("ip netns add " + ns);
            names_.push_back(ns);
            run("ip link add " + veth + " type veth peer name eth0 netns " + ns);
            run("ip link set " + veth + " master " + prefix_ + "br && ip link set " + veth + " up");
            run("ip -n " + ns + " link set lo up && ip -n " + ns + " link set eth0 up");
            run("ip -n " + ns + " addr add " + dotted(k) + "/24 dev eth0");
            run("ip -n " + ns + " route add default dev eth0");
        }
    }
    ~Lan() {
        for (const auto& ns : names_) std::system(("ip netns del " + ns + " 2>/dev/null").c_str());
        std::system(("ip link del " + prefix_ + "br 2>/dev/null").c_str());
    }
    Lan(const Lan&) = delete;

    const std::string& ns(int k) const { return names_.at(std::size_t(k)); }
    static std::string dotted(int k) { return "10.30.0." + std::to_string(k + 1); }
    static uint32_t address(int k) { return ipv4(dotted(k).c_str()); }

  private:
    // Hosts and bridges left behind by a test process that was killed before it could remove
    // them (a timeout): their names carry the process id.
    static void removeAbandoned() {
        std::error_code ec;
        for (auto& e : fs::directory_iterator("/run/netns", ec)) {
            std::string name = e.path().filename();
            std::size_t x = name.find('x');
            if (name.rfind("rq", 0) != 0 || x == std::string::npos || x == 2 ||
                name.find_first_not_of("0123456789", 2) != x)
                continue;
            std::string pid = name.substr(2, x - 2);
            if (fs::exists("/proc/" + pid)) continue;
            std::system(("ip netns del " + name + " 2>/dev/null").c_str());
            std::system(
                ("ip link del " + name.substr(0, name.rfind('h')) + "br 2>/dev/null").c_str());
        }
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string prefix_;
    std::vector<std::string> names_;
};

// Stand-in for the engine of a host: takes one application's connection on the control port and
// sends it control messages.
class FakeEngine {
  public:
    FakeEngine() {
        listen_.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(kControlPort);
        if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind 5000");
        ::listen(listen_.get(), 4);
    }

    // Accepts the application and reads its first message (the attach); false on timeout.
    bool accept(std::chrono::milliseconds timeout = 20s) {
        if (!readable(listen_.get(), timeout)) return false;
        conn_.reset(::accept(listen_.get(), nullptr, nullptr));
        auto m = next(timeout);
        attach_ = m ? std::optional<Message>(*m) : std::nullopt;
        return m && m->header.tag == TAG_APP_ATTACH;
    }
    const std::optional<Message>& attachMessage() const { return attach_; }

    int fd() const { return conn_.get(); }
    void close() { conn_.reset(); }

    void send(uint8_t tag, const std::vector<uint8_t>& payload = {}, uint8_t sessionId = 0) {
        ControlHeader h;
        h.tag = tag;
        h.sessionId = sessionId;
        sendControlMessage(conn_.get(), h, payload.data(), int(payload.size()));
    }
    void addMember(uint8_t handle, uint32_t address, const char* name = "user") {
        MemberRecord m;
        m.handle = handle;
        setName(m.userName, name);
        m.hostAddress = address;
        auto b = packMember(m);
        send(TAG_ADD_MEMBER, {b.begin(), b.end()});
    }
    void handleMessage(uint8_t tag, int32_t handle, uint8_t sessionId = 0) {
        std::vector<uint8_t> p(4);
        put32(p.data(), uint32_t(handle));
        send(tag, p, sessionId);
    }
    void deleteMember(int32_t handle) { handleMessage(TAG_DELETE_MEMBER, handle); }
    void localMember(int32_t handle, uint8_t sessionId = 0) {
        handleMessage(TAG_LOCAL_MEMBER, handle, sessionId);
    }

    // The next message from the application, or nullopt on timeout or end of stream.
    std::optional<Message> next(std::chrono::milliseconds timeout = 20s) {
        if (!readable(conn_.get(), timeout)) return std::nullopt;
        Message m;
        if (readMsgHeader(conn_.get(), m.header) != 1) return std::nullopt;
        if (m.header.length > 0) {
            m.payload.resize(std::size_t(m.header.length));
            if (readAll(conn_.get(), m.payload.data(), m.header.length) != 1) return std::nullopt;
        }
        return m;
    }

    // True when the application closed its end within timeout.
    bool closedByPeer(std::chrono::milliseconds timeout = 20s) {
        if (!readable(conn_.get(), timeout)) return false;
        char c;
        return recv(conn_.get(), &c, 1, MSG_PEEK) == 0;
    }

  private:
    Fd listen_, conn_;
    std::optional<Message> attach_;
};

// A UDP socket bound to port on every address of the current namespace.
inline Fd udpSocket(uint16_t port) {
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind udp");
    return s;
}

// One datagram received on fd within timeout, with its source; nullopt when none came.
struct Datagram {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
};
inline std::optional<Datagram> receiveDatagram(int fd, std::chrono::milliseconds timeout = 2s) {
    if (!readable(fd, timeout)) return std::nullopt;
    Datagram d;
    d.bytes.resize(70000);
    socklen_t len = sizeof d.from;
    ssize_t n =
        recvfrom(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(std::size_t(n));
    return d;
}

// Sends bytes from fd to address:port (address in network order).
inline bool sendDatagram(int fd, uint32_t address, uint16_t port, const std::vector<uint8_t>& b) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(b.size());
}

// A forked child running body with standard output and error captured. finish() returns its
// exit status (128 + signal when killed) once it ends, or nullopt after timeout (the child is
// killed then). Fork from a process without other threads: a forked child whose parent had
// more threads can trip over their state at exit.
struct ChildResult {
    std::optional<int> status;
    std::string out, err;
};
class Child {
  public:
    explicit Child(const std::function<void()>& body) {
        out_ = dir_.path / "out";
        err_ = dir_.path / "err";
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            body();
            std::fflush(nullptr);
            _exit(99);  // the body was expected to end the process itself
        }
    }
    ~Child() {
        if (!done_) finish(0ms);
    }
    Child(const Child&) = delete;

    ChildResult finish(std::chrono::milliseconds timeout = 30s) {
        ChildResult r;
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        done_ = true;
        r.out = slurp(out_);
        r.err = slurp(err_);
        return r;
    }

  private:
    TempDir dir_;
    fs::path out_, err_;
    pid_t pid_ = -1;
    bool done_ = false;
};

inline ChildResult runInChild(const std::function<void()>& body,
                              std::chrono::milliseconds timeout = 30s) {
    return Child(body).finish(timeout);
}

// Polls until done() holds; false when it still does not after timeout.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Starts a program that gets a signal (KILL unless told otherwise) when the test process ends,
// so that nothing outlives a test that is killed (a timeout) before its destructors run.
inline std::unique_ptr<Process> launch(
    const std::string& program, std::vector<std::string> args,
    const std::vector<std::pair<std::string, std::string>>& env = {},
    const std::string& deathSignal = "KILL") {
    args.insert(args.begin(), {"--pdeathsig", deathSignal, "--", program});
    return std::make_unique<Process>("/usr/bin/setpriv", args, env);
}

// True when the process has ended (gone, or a zombie nobody reaped yet).
inline bool ended(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Payloads of the member messages: a MemberRecord, and a handle.
inline std::vector<uint8_t> memberBytes(uint8_t handle, const char* name, uint32_t address) {
    MemberRecord m;
    m.handle = handle;
    setName(m.userName, name);
    m.hostAddress = address;
    auto b = packMember(m);
    return {b.begin(), b.end()};
}

inline std::vector<uint8_t> handleBytes(int32_t handle) {
    std::vector<uint8_t> b(4);
    put32(b.data(), uint32_t(handle));
    return b;
}

// UDP datagrams sent so far from a host: the OutDatagrams counter of its namespace. Counts what
// the library handed to the network, wherever it went.
inline long udpSent(const std::string& ns) {
    InNamespace in(ns);
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string line, names;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        if (names.empty()) {
            names = line;
            continue;
        }
        std::istringstream n(names), v(line);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "OutDatagrams") return std::stol(value);
    }
    throw std::runtime_error("no Udp OutDatagrams counter");
}

}  // namespace harness
