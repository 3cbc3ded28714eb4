// Finding the audio tool among the engine's children in /proc.
#include "korva/tool_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

std::optional<ToolWatch::Seen> findTool(pid_t engine, const std::optional<ToolWatch::Seen>& seen) {
    if (seen) {
        auto st = toolProcess(seen->pid, engine);
        if (st && st->started == seen->started) return seen;
        return std::nullopt;
    }
    for (int child : childrenOf(engine))
        if (auto st = toolProcess(child, engine))
            return ToolWatch::Seen{st->pid, st->started, startedAt(st->started)};
    return std::nullopt;
}

}  // namespace korva
