// Sessions of several hosts held together by the framework stand-in: each host a namespace on one
// bridge with an installation directory of its own (the real engine and a media tool installed
// as RQaudio) and its own korva, which starts the engine, which starts the tool.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace harness {

constexpr uint16_t kKorvaPort = 4990;

// An installation directory: the engine and the program the engine starts as its audio tool
// (tool may be a script).
struct Installation {
    TempDir dir;
    Installation(const std::string& engine, const std::string& tool) {
        fs::create_symlink(engine, dir.path / "engine");
        fs::create_symlink(tool, dir.path / "RQaudio");
    }
};

// The member table a media tool ends up with (handle -> dotted address), replayed from the lines
// zefwatch prints as the engine tells it of members.
inline std::map<int, std::string> watchedTable(const std::string& out) {
    std::map<int, std::string> table;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        // "zefwatch: member H added: NAME at ADDRESS" and "zefwatch: member left: H"
        std::istringstream words(l.substr(std::min(l.find("zefwatch: member "), l.size())));
        std::string tool, member, what, name, at, address;
        int h = 0;
        words >> tool >> member;
        if (tool != "zefwatch:" || member != "member") continue;
        if (words >> what && what == "left:" && words >> h)
            table.erase(h);
        else if (std::istringstream(what) >> h && words >> what >> name >> at >> address &&
                 what == "added:" && at == "at")
            table[h] = address;
    }
    return table;
}

inline std::string describe(const std::map<int, std::string>& table) {
    std::string s;
    for (const auto& [h, a] : table) s += std::to_string(h) + ":" + a + " ";
    return s;
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// The join code every host of a test's sealed session is given, unless a test gives another.
inline const std::string kTestCode = "TEST-C0DE-4ALL-H0ST-S0K1";

// Gives a program a directory of its own for its temporary files (TMPDIR and XDG_RUNTIME_DIR)
// unless env names one: what it leaves there, a session key of a korva that was killed among
// it, goes with the directory.
inline void ownTemporaryFiles(Environment& env, const TempDir& dir) {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
        if (std::none_of(env.begin(), env.end(), [&](const auto& e) { return e.first == name; }))
            env.emplace_back(name, dir.path.string());
}

// One host's korva on host k of a Lan: it opens the session when coordinator is negative, else
// joins the session of host coordinator. The session is sealed with kTestCode unless env names a
// KORVA_CODE of its own or options hold --open (further words of korva's command line). Its
// temporary files go to a directory of the fixture's own unless env names TMPDIR or
// XDG_RUNTIME_DIR. Ended with SIGTERM (the way a user stops it) when the fixture goes, and with
// SIGTERM too if the test process dies first.
class SessionHost {
  public:
    SessionHost(const Lan& lan, int k, const fs::path& install, int coordinator,
                Environment env = {}, std::vector<std::string> options = {}) {
        InNamespace host(lan.ns(k));
        std::vector<std::string> args = options;
        if (coordinator >= 0) {
            args.push_back("--join");
            args.push_back(Lan::dotted(coordinator));
        }
        const bool open = std::find(args.begin(), args.end(), "--open") != args.end();
        const bool coded = std::any_of(env.begin(), env.end(),
                                       [](const auto& e) { return e.first == "KORVA_CODE"; });
        if (!open && !coded) env.emplace_back("KORVA_CODE", kTestCode);
        env.emplace_back("ZEF_PATH", install.string());
        ownTemporaryFiles(env, temporary_);
        korva_ = launch(KORVA_PATH, args, env, "TERM");
    }
    ~SessionHost() { leave(); }
    SessionHost(const SessionHost&) = delete;

    Process& korva() { return *korva_; }
    // The directory of korva's temporary files, unless the test named its own.
    const fs::path& temporary() const { return temporary_.path; }

    // Ends korva as a user would and returns its exit status.
    std::optional<int> leave() {
        if (korva_->running()) korva_->signal(SIGTERM);
        return korva_->wait(15s);
    }

    // The engine korva started, and the tool that engine started; -1 while there is none.
    pid_t engine() const { return firstChild(korva_->pid()); }
    pid_t tool() const {
        pid_t e = engine();
        return e < 0 ? -1 : firstChild(e);
    }

    // True once korva has said that the session is open or joined.
    bool inSession() const {
        std::string out = korva_->out();
        return out.find("korva: session opened") != std::string::npos ||
               out.find("korva: joined the session") != std::string::npos;
    }

  private:
    static pid_t firstChild(pid_t pid) {
        auto kids = childrenOf(pid);
        return kids.empty() ? -1 : kids.front();
    }
    TempDir temporary_;  // goes after korva has ended
    std::unique_ptr<Process> korva_;
};

}  // namespace harness
