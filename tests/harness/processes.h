// Child processes of a test: programs with captured output, forked bodies, their ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/harness/fd.h"
#include "tests/harness/temp_dir.h"

namespace harness {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

}  // namespace harness
