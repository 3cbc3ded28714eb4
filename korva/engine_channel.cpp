// The engine of this host as korva runs it.
#include "korva/engine_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/stop_signal.h"
#include "korva/connection.h"
#include "korva/report.h"
#include "lib/wire.h"

namespace korva {

namespace {

using namespace std::chrono_literals;

// The registration an engine started as "engine AID SID AT PORT" sends first.
constexpr int32_t kAid = 1, kSid = 1, kAt = 1;
// From SIGINT or SIGTERM to korva's end: the engine gets this long to end before it is killed.
constexpr auto kStopGrace = 900ms;
// The engine's time to end after a quit that no signal hurries.
constexpr auto kQuitWait = 5s;
// How long after echo() a returned echo counts as on time; check() complains once when it passes,
// and serve still reports the echo, as late, if it comes back.
constexpr auto kEchoWait = 5s;

}  // namespace

Result<void> Engine::start(const std::string& dir) {
    std::string path = dir + "/engine";
    if (access(path.c_str(), X_OK) != 0) return failure("cannot run " + path);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left 0, so the kernel picks a free loopback port; getsockname reads it back for
    // the engine's arguments.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener);
        return failure("cannot open a port for the engine");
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
        // The engine runs at korva's earlier priority; only korva runs ahead. If execl returns,
        // the child ends with 127, which the loop below sees through waitpid as an engine that
        // ended before registering.
        setpriority(PRIO_PROCESS, 0, ownPriority_);
        std::string aid = std::to_string(kAid), sid = std::to_string(kSid),
                    at = std::to_string(kAt);
        execl(path.c_str(), path.c_str(), aid.c_str(), sid.c_str(), at.c_str(), port.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait for the engine's connection, or for the engine to end without making one.
    Result<void> started;
    auto deadline = Clock::now() + 10s;
    for (;;) {
        // Waking at least every 100 ms lets the loop notice an engine that has already exited.
        int ready = waitFor(listener, POLLIN, std::min(deadline, Clock::now() + 100ms));
        if (ready > 0) break;
        // A negative waitFor is taken as a stop: the engine is killed and started keeps its
        // default value, so start returns with no engine running.
        if (ready < 0) {
            kill();
            break;
        }
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            started = failure("the engine ended before registering (status " +
                              std::to_string(exitCode()) + ")");
            break;
        }
        if (Clock::now() >= deadline) {
            kill();
            started = failure("the engine did not connect within 10 s");
            break;
        }
    }
    if (pid_ > 0) channel_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (pid_ > 0 && channel_ < 0) {
        kill();
        started = failure("cannot take the engine's connection");
    }
    // Only with no engine left is the priority restored here; otherwise it stays raised until
    // bringUp has sent the first Events.
    if (pid_ < 0) setpriority(PRIO_PROCESS, 0, ownPriority_);
    return started;
}

Result<void> Engine::bringUp(const Table& table) {
    std::vector<uint8_t> batch;
    // Each replayed Event is framed as a session Event and appended, so the whole table goes out
    // in one send.
    for (const auto& data : replayEvents(table)) {
        auto e = framework::encodeEvent(framework::kSessionEvent, data);
        batch.insert(batch.end(), e.begin(), e.end());
    }
    send(batch);
    setpriority(PRIO_PROCESS, 0, ownPriority_);
    auto deadline = Clock::now() + 5s;
    // The registration is three 32-bit words, 12 bytes, read at offsets 0, 4 and 8. A timeout or
    // closed channel breaks out and fails the check below; a negative waitFor, taken as a stop,
    // returns success unchecked.
    while (input_.size() < 12) {
        int ready = waitFor(channel_, POLLIN, deadline);
        if (ready < 0) return {};
        if (ready == 0 || !readAppend(channel_, input_)) break;
    }
    if (input_.size() < 12 || int32_t(get32(&input_[0])) != kAid ||
        int32_t(get32(&input_[4])) != kSid || int32_t(get32(&input_[8])) != kAt) {
        kill();
        return failure("the engine's registration is not AID, SID, AT");
    }
    // Bytes past the registration stay in input_ for serve to take as frames.
    input_.erase(input_.begin(), input_.begin() + 12);
    return {};
}

short Engine::events() const {
    return short(POLLIN | (out_.empty() ? 0 : POLLOUT));
}

void Engine::event(const std::vector<uint8_t>& data, int32_t type) {
    send(framework::encodeEvent(type, data));
}

void Engine::echo(const std::string& text) {
    event({text.begin(), text.end()}, framework::kEchoEvent);
    echoes_.push_back({Clock::now() + kEchoWait, false});
}

void Engine::serve(short revents) {
    if ((revents & POLLOUT) && !writeOutbox(channel_, out_, Clock::now()))
        trouble("the engine ended unexpectedly");
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
    bool open = readAppend(channel_, input_);
    // The engine only ever returns echoes.
    framework::EventFrame e;
    framework::FrameStatus s;
    while ((s = framework::takeEvent(input_, e)) == framework::FrameStatus::Whole) {
        // Frames arriving with no echo outstanding are taken and dropped; otherwise each whole
        // frame answers the oldest echo, in send order.
        if (echoes_.empty()) continue;
        say(std::string(echoes_.front().late ? "echo returned late" : "echo returned") + " (" +
            std::to_string(e.data.size()) + " bytes)");
        echoes_.pop_front();
    }
    // A broken frame ends the loop and is treated like a closed channel.
    if (!open || s == framework::FrameStatus::Broken) trouble("the engine ended unexpectedly");
}

void Engine::check() {
    for (Echo& e : echoes_)
        if (!e.late && Clock::now() >= e.deadline) {
            // Marking it late makes the complaint happen once and drops its deadline from
            // nextDeadline, so poll is not woken for it again.
            e.late = true;
            complain("the engine did not return the echo within " + std::to_string(kEchoWait / 1s) +
                     " s");
        }
    if (health_ && stalled(out_, Clock::now())) trouble("the engine stopped reading its channel");
}

Engine::Time Engine::nextDeadline() const {
    auto next = Time::max();
    for (const Echo& e : echoes_)
        if (!e.late) next = std::min(next, e.deadline);
    if (!out_.empty()) next = std::min(next, stallDeadline(out_));
    return next;
}

void Engine::quit() {
    if (pid_ < 0) return;
    // The quit Event goes straight into out_, not through send, so it is queued even after health_
    // has failed.
    out_.put(framework::encodeEvent(framework::kSessionEvent, framework::quitEvent()),
             Clock::now());
    bool hurried = stopRequested;
    auto deadline = Clock::now() + (hurried ? kStopGrace : kQuitWait);
    bool writable = writeOutbox(channel_, out_, Clock::now());
    while (waitpid(pid_, &status_, WNOHANG) != pid_) {
        // A stop during the wait can only shorten the deadline, to kStopGrace from then. stopPipe
        // is watched until then so a signal wakes the 10 ms poll early.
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
        // After one failed write no more writing is tried; the loop only waits for the engine to
        // end.
        bool writing = writable && !out_.empty();
        pollfd p[2] = {{hurried ? -1 : stopPipe[0], POLLIN, 0},
                       {writing ? channel_ : -1, POLLOUT, 0}};
        poll(p, 2, 10);
        if (p[1].revents & POLLOUT) writable = writeOutbox(channel_, out_, Clock::now());
    }
    pid_ = -1;
    say("engine ended with status " + std::to_string(exitCode()));
}

void Engine::kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
}

void Engine::send(const std::vector<uint8_t>& bytes) {
    if (!health_) return;
    // out_ is bounded by kQueueLimit; bytes it refuses are taken as an engine not reading, a
    // failed write as a lost connection. Once health_ is a failure nothing more is queued.
    if (!out_.put(bytes, Clock::now()))
        trouble("the engine stopped reading its channel");
    else if (!writeOutbox(channel_, out_, Clock::now()))
        trouble("the engine ended unexpectedly");
}

// The first trouble stays.
void Engine::trouble(const char* why) {
    if (health_) health_ = failure(why);
}

int Engine::exitCode() const {
    // A normal exit gives its code; a death by signal gives 128 plus the signal, so a SIGKILL
    // after a missed deadline reads as 137.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

}  // namespace korva
