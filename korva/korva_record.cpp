// korva's recording of the session on its host.
#include "korva/korva_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "recorder/recording_index.h"

namespace fs = std::filesystem;

namespace korva {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Elapsed steady-clock milliseconds are turned into a sample count at recording::kRate before
// being described, so 1500 ms becomes 1500 * kRate / 1000 samples.
std::string describeSince(Clock::time_point since) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    return recording::describeDuration(ms * recording::kRate / 1000);
}

// The recorder program: in the installation directory, else beside korva; else the name alone,
// looked up on the PATH.
std::string recorderProgram(const std::string& installDir) {
    std::string there = installDir + "/rqrecord";
    if (access(there.c_str(), X_OK) == 0) return there;
    std::error_code ec;
    // /proc/self/exe resolves to korva's own binary; when it cannot be read, the lookup goes
    // straight to the bare name.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = self.parent_path() / "rqrecord";
        if (access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    // A bare name makes execlp in the child search the PATH.
    return "rqrecord";
}

}  // namespace

// Removes "--record DIR" or "--record=DIR" from args and puts DIR in dir. It fails on a missing or
// empty value or a second occurrence. For example, ["--record", "out", "-p", "5"] leaves dir "out"
// and args ["-p", "5"].
bool takeRecordOption(std::vector<std::string_view>& args, std::string& dir, std::string* problem) {
    auto refuse = [&](const char* why) {
        if (problem) *problem = why;
        return false;
    };
    bool seen = false;
    for (std::size_t i = 0; i < args.size();) {
        std::string_view a = args[i];
        std::optional<std::string_view> value;
        std::size_t taken = 1;
        if (a == "--record") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return refuse("--record needs the directory to record into");
            value = args[i + 1];
            taken = 2;
        } else if (a.starts_with("--record=")) {
            // 9 is the length of "--record=".
            value = a.substr(9);
            if (value->empty()) return refuse("--record needs the directory to record into");
        }
        if (!value) {
            ++i;
            continue;
        }
        if (seen) return refuse("--record is given twice");
        seen = true;
        dir = std::string(*value);
        // i is not advanced, so the argument that follows the erased ones is looked at next in the
        // same place.
        args.erase(args.begin() + long(i), args.begin() + long(i + taken));
    }
    return true;
}

// Gives none only when the first word is not "record". "record off" sets Off. "record on" and
// "record on DIR" set On, with dir empty or DIR. Extra words leave the kind as RecordCommand sets
// it by default.
std::optional<RecordCommand> parseRecordCommand(std::string_view line) {
    std::istringstream words{std::string(line)};
    std::string verb, what, dir, more;
    if (!(words >> verb) || verb != "record") return std::nullopt;
    RecordCommand c;
    words >> what;
    if (what == "off" && !(words >> more)) {
        c.kind = RecordCommand::Off;
    } else if (what == "on" && (!(words >> dir) || !(words >> more))) {
        c.kind = RecordCommand::On;
        c.dir = dir;
    }
    return c;
}

std::string defaultRecordingDir(std::time_t when) {
    std::tm local{};
    char name[64] = "recording";
    // If localtime_r fails, the name stays "recording"; otherwise it is "recording-" followed by
    // the local date and time.
    if (localtime_r(&when, &local))
        std::strftime(name, sizeof name, "recording-%Y%m%d-%H%M%S", &local);
    return name;
}

Recorder::~Recorder() {
    finish();
}

// The parent cannot see whether exec fails; the child's exit 127 shows up later through check or
// finish.
bool Recorder::start(const std::string& installDir, const std::string& dir) {
    std::string program = recorderProgram(installDir);
    std::error_code ec;
    fs::path where = fs::absolute(dir, ec);
    if (ec) where = dir;
    const pid_t korva = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        complain_(std::string("cannot start the recorder: ") + std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        // korva alone ends the recorder: not the terminal's Ctrl+C (which reaches korva's whole
        // process group), and, when korva dies, its death.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If korva died before prctl took effect, the child has already been reparented, and it
        // ends rather than record unwatched.
        if (getppid() != korva) _exit(1);
        int none = open("/dev/null", O_RDONLY);
        if (none >= 0) dup2(none, 0);
        execlp(program.c_str(), program.c_str(), where.c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "korva: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
        _exit(127);
    }
    pid_ = pid;
    stopping_ = false;
    dir_ = where.string();
    since_ = Clock::now();
    say_("recording started: " + dir_);
    return true;
}

// The SIGTERM is sent once; stopping_ marks the coming end as asked for.
void Recorder::stop() {
    if (pid_ <= 0 || stopping_) return;
    stopping_ = true;
    kill(pid_, SIGTERM);
}

// True only when the recorder has ended without stop having been called. It is false while it
// runs, after an asked-for end, or when there is none.
bool Recorder::check() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    bool unasked = !stopping_;
    ended(status);
    return unasked;
}

void Recorder::finish() {
    if (pid_ <= 0) return;
    stop();
    int status = 0;
    // Polls every 10 ms for up to 5 s before forcing the end with SIGKILL and a blocking wait.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) return ended(status);
        std::this_thread::sleep_for(10ms);
    }
    complain_("the recorder did not end in time: killed");
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    ended(status);
}

void Recorder::ended(int status) {
    // Read before stopping_ is reset below.
    const bool asked = stopping_;
    pid_ = -1;
    stopping_ = false;
    std::ifstream in(fs::path(dir_) / "index.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::size_t members = 0;
    if (auto index = recording::parseIndex(text.str()))
        for (const auto& [h, heard] : index->members) members += heard.frames > 0;
    std::string summary = describeSince(since_) + ", " + std::to_string(members) + " member" +
                          (members == 1 ? "" : "s") + " recorded in " + dir_;
    if (asked && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        say_("recording stopped after " + summary);
    } else {
        // A death by signal is reported as 128 plus the signal, so a recorder ended by SIGTERM
        // reports 143.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        complain_("the recorder ended with status " + std::to_string(code) +
                  ": recording is off after " + summary);
    }
}

}  // namespace korva
