// The audio tool, watched from outside: the process files korva reads, and whether the tool
// started and still runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// The engine starts the audio tool as its child and reaps it at once when it ends, so korva, the
// engine's parent, watches the engine's children in /proc for one named RQaudio.

// What korva reads of one process's /proc/PID/stat.
struct ProcessStat {
    int pid = 0;
    std::string name;  // comm: the file name it was started from, at most 15 bytes
    char state = '?';
    int parent = 0;
    unsigned long long started = 0;  // start time in clock ticks since boot: tells pid reuse
};
// The text of /proc/PID/stat; none when it is not one (the name may hold blanks and parentheses:
// it runs to the last ')').
std::optional<ProcessStat> parseProcessStat(std::string_view text);
// The text of /proc/PID/task/TID/children: process ids separated by blanks; what is not a
// number is skipped.
std::vector<int> parseChildren(std::string_view text);

constexpr std::string_view kAudioToolName = "RQaudio";
// How long after the engine has registered the tool must have been seen running; and how often
// korva looks, at most.
constexpr std::chrono::seconds kToolStartWait{10};
constexpr std::chrono::seconds kToolLookInterval{1};
// A tool gone before it was this old did not start (one that cannot open its display or a library
// ends within moments); one gone later had started and has ended.
constexpr std::chrono::seconds kToolStartedAge{3};

// Whether the audio tool started and is still running, from looks korva takes at most once every
// kToolLookInterval. The tool did not start when it is not seen within kToolStartWait of the
// engine's registration, or is gone before it is kToolStartedAge old; it has ended when it goes
// later. The news is given once, and after it none more.
class ToolWatch {
  public:
    using Time = std::chrono::steady_clock::time_point;
    enum class News { None, DidNotStart, Ended };
    // Who the tool is: its process id and start time (which tell it from a later process under
    // the same number), and when it started on the watch's clock.
    struct Seen {
        int pid = 0;
        unsigned long long started = 0;
        Time at{};
        bool operator==(const Seen& o) const { return pid == o.pid && started == o.started; }
    };
    explicit ToolWatch(Time registered) : registered_(registered), next_(registered) {}
    // When the next look is due; Time::max() once the news is given.
    Time nextLook() const { return done_ ? Time::max() : next_; }
    // A look at now found the tool (or none). The news it makes, if any.
    News looked(Time now, std::optional<Seen> tool);
    // The tool seen last, for a cheaper look: only whether that process is still the tool.
    const std::optional<Seen>& seen() const { return seen_; }

  private:
    Time registered_, next_;
    std::optional<Seen> seen_;
    bool done_ = false;
};

}  // namespace korva
