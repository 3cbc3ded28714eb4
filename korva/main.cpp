// korva: a stand-in for the collaboration framework. On every host it starts the engine from the
// installation directory, takes its registration and sends it the session's Events. One host
// opens the session and coordinates it: it keeps the one ordered member table and tells every
// other host's korva of each join and leave in the same order, so that every engine assigns the
// same member handles. A session is sealed unless opened with --open: hosts join with a code that
// both sides prove to know, and the media tools seal their datagrams with a key derived from it.
// This file is the program: its command line, its setting up, and the role it runs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/stop_signal.h"
#include "korva/connection.h"
#include "korva/coordinator.h"
#include "korva/install_dir.h"
#include "korva/join_code.h"
#include "korva/key_directory.h"
#include "korva/korva_record.h"
#include "korva/member.h"
#include "korva/options.h"
#include "korva/report.h"
#include "lib/seal.h"

using namespace korva;

namespace {

const char* kUsage =
    "usage: korva [--open] [--code-file FILE] [--port PORT]\n"
    "                                           open a session on this host\n"
    "       korva --join HOST [--open] [--code-file FILE] [--port PORT]\n"
    "                                           join the session opened on HOST\n"
    "       korva ... --record DIR              record the session on this host into DIR\n"
    "       korva --new-code                    print a fresh join code\n"
    "       korva --help | --version\n"
    "\n"
    "Stands in for the collaboration framework. korva starts $ZEF_PATH/engine as the framework\n"
    "would (the engine then starts the media tools), waits for its registration and tells it\n"
    "who is in the session. Without ZEF_PATH, an installed korva uses the directory where its\n"
    "package put the engine.\n"
    "\n"
    "The host that opens the session is its member 1 and coordinates it: the korva of every\n"
    "other host connects to it on TCP port PORT (default 4990) and is told the member table;\n"
    "every join and leave then reaches all hosts in the same order. A host whose korva ends or\n"
    "loses its connection leaves the session, and so does a host that stops reading it for a\n"
    "few seconds; when the opening host's korva ends, the session ends everywhere.\n"
    "\n"
    "A session is sealed: the opening host makes a join code (or takes the one given), and a\n"
    "host joins only when it and the opening host each prove that they know it. The media\n"
    "tools then seal every datagram with a key derived from the code and a value fresh for the\n"
    "session, kept in a file only the user can read for as long as korva runs. The code comes\n"
    "from the file FILE (its first line), else from the environment variable KORVA_CODE, else\n"
    "(joining) from a prompt on the terminal, asked once korva has found the session; never\n"
    "from the command line, which every user of the machine can read. A code has at least 20\n"
    "letters and digits (0-9, A-Z but U), at least 8 of them different and none more than four\n"
    "times in a row, as --new-code makes; dashes and blanks between them are ignored.\n"
    "--open holds the session without a code and with plain datagrams, as any host of the\n"
    "system's datagram format expects; it belongs on a trusted network or in a tunnel.\n"
    "\n"
    "Commands, one per line on standard input:\n"
    "  quit                 leave (on the opening host: end the session for everybody)\n"
    "  echo TEXT            send an echo Event; korva says when the engine has returned it\n"
    "  join ADDRESS         (opening host) a participant without korva joins from ADDRESS\n"
    "  leave ADDRESS        (opening host) the participant without korva at ADDRESS leaves\n"
    "  record on [DIR]      record the session on this host into DIR (default: the last one,\n"
    "                       else a new recording-DATE-TIME); a recording there is continued\n"
    "  record off           stop recording (rqrecord --help says what a recording holds)\n"
    "SIGINT (Ctrl+C), SIGTERM and SIGHUP (a hang-up) act as quit, and so does the end of\n"
    "standard input when it is a terminal; otherwise korva keeps running after its standard\n"
    "input ends.\n"
    "\n"
    "korva names a member by its number from 1 and by its handle, the number less one, which\n"
    "the audio tool's statistics window, its speaker files and recordings use.\n";

// What korva says after a command line it does not understand, below the line naming the problem.
const char* kTryHelp = "Try 'korva --help' for more.\n";

// SIGINT and SIGTERM ask for a stop, and so does a hang-up (the terminal closed), so that the
// session key goes with korva; korva started with the hang-up ignored keeps it ignored.
Result<void> catchStops() {
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return failure(std::string("cannot make a pipe: ") + std::strerror(errno));
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &sa, nullptr);
    return {};
}

// The installation directory, ZEF_PATH. Without it an installed korva names its own installation
// in it, for the engine and the tools the engine starts.
Result<std::string> installationDir() {
    if (const char* dir = std::getenv("ZEF_PATH")) return std::string(dir);
    std::string looked;
    std::string installed = installedToolDir(KORVA_TOOL_DIR, &looked);
    if (installed.empty())
        return failure(
            "ZEF_PATH is not set: it must name the installation directory (there is no " +
            (looked.empty() ? std::string("engine") : looked + "/engine") + ")");
    setenv("ZEF_PATH", installed.c_str(), 1);
    return installed;
}

// Removes the key directories of korvas of this user that were killed, wherever korva may have
// put them.
void sweepKeyDirectories() {
    std::vector<std::string> bases = keyBases();
    bases.emplace_back("/tmp");
    for (std::size_t i = 0; i < bases.size(); ++i)
        if (std::find(bases.begin(), bases.begin() + long(i), bases[i]) == bases.begin() + long(i))
            sweepAbandonedKeyDirectories(bases[i]);
}

// The join code of a sealed session. Before a person is asked for the code, the session must be
// there: a host that does not resolve or has no korva listening is said at once. The connection
// closes unused, since the coordinator waits only seconds for a hello; the join connects afresh.
Result<JoinCode> sessionCode(const Options& options) {
    int tty = -1;
    if (codeFromPrompt(options) && (tty = openTerminal()) >= 0) {
        Result<int> probe = connectToHost(options.coordinator, options.port);
        if (probe) close(*probe);
        if (!probe) {
            close(tty);
            return failure(stopRequested ? "stopped before the session was joined"
                                         : probe.reason());
        }
    }
    Result<JoinCode> code = obtainCode(options, tty);
    if (tty >= 0) close(tty);
    return code;
}

// A command line korva answers without a session (help, version, a new code) or refuses: the
// exit status; none when it asks for a session.
std::optional<int> answered(const Options& options) {
    switch (options.kind) {
        case Options::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case Options::Version:
            std::fputs("korva (rqconf) " RQ_VERSION "\n", stdout);
            return 0;
        case Options::Usage:
            complain(options.problem.empty() ? "the command line is not understood"
                                             : options.problem);
            std::fputs(kTryHelp, stderr);
            return 2;
        case Options::BadPort:
            complain("not a port: " + options.badPort);
            return 1;
        case Options::CodeInArguments:
            complain(
                "a join code is never given on the command line, where every user of the "
                "machine can read it: use the prompt, KORVA_CODE or --code-file FILE");
            return 1;
        case Options::NewCode:
            std::printf("%s\n", seal::makeCode().c_str());
            return 0;
        case Options::Run:
            break;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::string recordDir, problem;
    if (!takeRecordOption(args, recordDir, &problem)) {
        complain(problem);
        std::fputs(kTryHelp, stderr);
        return 2;
    }
    Options options = parseOptions(args);
    if (std::optional<int> status = answered(options)) return *status;
    if (Result<void> ready = catchStops(); !ready) {
        complain(ready.reason());
        return 1;
    }
    Result<std::string> dir = installationDir();
    if (!dir) {
        complain(dir.reason());
        return 1;
    }
    sweepKeyDirectories();
    Result<JoinCode> code = JoinCode{};
    if (!options.open) {
        code = sessionCode(options);
    } else {
        // An open session has no key: a stray one from the caller's environment is not passed on,
        // nor a code.
        unsetenv("ZEF_KEY_FILE");
        unsetenv("KORVA_CODE");
    }
    if (!code) {
        complain(code.reason());
        return 1;
    }
    if (stopRequested) return 1;
    std::unique_ptr<Session> session;
    if (options.coordinator.empty())
        session = std::make_unique<Coordinator>(*dir, options.port, code->code, code->made);
    else
        session = std::make_unique<Member>(*dir, options.port, options.coordinator, code->code);
    session->recordFromStart(recordDir);
    return session->run();
}
