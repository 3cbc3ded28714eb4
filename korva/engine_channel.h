// The engine of this host as korva runs it: starting it, its framework channel (korva's side of
// the engine connection: the session's Events out, echoes back), and its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/event.h"
#include "common/result.h"
#include "korva/connection.h"
#include "korva/member_table.h"

namespace korva {

// The engine of this host and its framework channel. Every socket of korva's own is opened
// close-on-exec: the engine and the tools it starts must not hold korva's connections open (a
// host whose korva dies would otherwise never be seen to leave).
class Engine {
  public:
    using Time = std::chrono::steady_clock::time_point;

    // Starts dir/engine and waits for its connection. A stop during the start leaves no engine
    // (running() is false) and is no failure.
    Result<void> start(const std::string& dir);

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Brings the freshly connected engine to the table in one write, then reads and checks its
    // registration. The session's first Events go out before the registration is read: the
    // engine starts its tools right after registering, and a tool that attaches before the
    // engine has read the new session is told to quit by it. A stop is no failure: the engine
    // has the table then all the same.
    Result<void> bringUp(const Table& table);

    int channel() const { return channel_; }
    // While the engine has much to take, korva reads no more of what makes Events (commands, the
    // coordinator's lines): a slow engine slows them down instead of being given up.
    bool busy() const { return out_.waiting() > kQueueLimit / 2; }
    short events() const;

    void event(const std::vector<uint8_t>& data, int32_t type = framework::kSessionEvent);
    void newPart(uint32_t address) { event(framework::sessionEvent(framework::kNewPart, address)); }
    void deletePart(uint32_t address) {
        event(framework::sessionEvent(framework::kDeletePart, address));
    }

    // Sends an echo Event; korva says when it comes back, or that it did not in time.
    void echo(const std::string& text);

    // Serves the channel after poll reported revents on it.
    void serve(short revents);

    // Checks the deadlines: echoes not returned, a channel the engine does not read.
    void check();
    Time nextDeadline() const;

    // A failure once the engine can no longer be relied on: it ended, or it stopped reading.
    const Result<void>& health() const { return health_; }

    // Tells the engine to quit and waits for it to end: kQuitWait, or kStopGrace once a stop
    // is requested; then it is killed. Says how it ended.
    void quit();

    // Ends an engine that is not to be told anything more.
    void kill();

  private:
    void send(const std::vector<uint8_t>& bytes);
    void trouble(const char* why);
    int exitCode() const;

    struct Echo {
        Time deadline;
        bool late;
    };
    pid_t pid_ = -1;
    int status_ = 0;
    int channel_ = -1;
    Outbox out_{kQueueLimit};
    std::vector<uint8_t> input_;
    std::deque<Echo> echoes_;
    Result<void> health_;
    int ownPriority_ = 0;
};

}  // namespace korva
