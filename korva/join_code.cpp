// Where a sealed session's join code comes from, and whether korva takes it.
#include "korva/join_code.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/stop_signal.h"
#include "korva/report.h"
#include "lib/seal.h"

namespace korva {

namespace {

// The longest code file korva reads.
constexpr std::size_t kMaxCodeFile = 4096;

// How many times the prompt asks for a code before korva gives up.
constexpr int kPromptTries = 3;

// The canonical form of a code korva was given, or why korva does not take it. where names the
// source.
Result<std::string> takeCode(const std::string& typed, const std::string& where) {
    std::optional<std::string> canonical = seal::canonicalCode(typed);
    if (!canonical)
        return failure("the join code from " + where +
                       " is not one korva takes: " + codeProblem(typed) +
                       " (a code is written in 0-9 and A-Z but U; dashes and blanks between them "
                       "are ignored)");
    if (std::string weak = seal::codeWeakness(*canonical); !weak.empty())
        return failure("the join code from " + where + " is too easy to guess: " + weak +
                       "; korva --new-code makes a good one");
    return *canonical;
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
Result<JoinCode> promptedCode(int tty) {
    for (int tries = 1;; ++tries) {
        std::optional<std::string> typed = promptedLine(tty);
        if (!typed) return failure("the join was cancelled at the code prompt; not joined");
        Result<std::string> code = typed->find_first_not_of(" \t\r") == std::string::npos
                                       ? Result<std::string>(failure("no join code was typed"))
                                       : takeCode(*typed, "the prompt");
        if (code) return JoinCode{*code, false};
        if (tries == kPromptTries)
            return failure(code.reason() + "; not joined after " + std::to_string(kPromptTries) +
                           " tries");
        complain(code.reason() + "; type it again");
    }
}

}  // namespace

int openTerminal() {
    return open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
}

Result<JoinCode> obtainCode(const Options& options, int tty) {
    std::string typed, where;
    const char* fromEnvironment = std::getenv("KORVA_CODE");
    if (!options.codeFile.empty()) {
        where = "the file " + options.codeFile;
        FILE* f = std::fopen(options.codeFile.c_str(), "re");
        if (!f)
            return failure("cannot read the join code from " + options.codeFile + ": " +
                           std::strerror(errno));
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
        if (tty < 0)
            return failure(
                "no join code: there is no terminal to ask for it on; give it in KORVA_CODE or "
                "in a file named by --code-file");
        return promptedCode(tty);
    } else {
        return JoinCode{*seal::canonicalCode(seal::makeCode()), true};
    }
    unsetenv("KORVA_CODE");
    Result<std::string> code = takeCode(typed, where);
    if (!code) return failure(code.reason());
    return JoinCode{*code, false};
}

bool codeFromPrompt(const Options& options) {
    return !options.open && options.codeFile.empty() && !std::getenv("KORVA_CODE") &&
           !options.coordinator.empty();
}

}  // namespace korva
