// engine: start-up order of the per-host daemon.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "engine/Event.h"
#include "engine/daemon.h"

namespace {

// How long the tools wait for the framework's first Event after the registration.
constexpr std::chrono::milliseconds kFirstEventWait{1000};

// Waits until the framework channel has something to read, or kFirstEventWait has passed. The
// framework sends the session as soon as the engine has registered, and a tool that attached
// before the engine read it would be told to quit by that new session; on a busy machine a tool
// started at once can win that race. Starting the tools once the session is there to be read
// (the loop reads the channel before it serves the first attach) takes the race away; a silent
// framework only delays the tools by the wait.
void awaitFirstEvent(int channel) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + kFirstEventWait;
    for (;;) {
        if (interruptRequested()) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return;
        pollfd p{channel, POLLIN, 0};
        int n = poll(&p, 1, int(left.count()));
        if (n > 0 || (n < 0 && errno != EINTR)) return;
    }
}

}  // namespace

// The engine ends here, always with status 0: on SIGINT, a quit from the framework or a channel
// it has lost after the shutdown (quitDaemon), without it when the channel cannot be written or
// the framework cannot be reached.
int main(int argc, char** argv) {
    if (Result<void> listening = initDaemon(); !listening) {
        std::fprintf(stderr, "%s\n", listening.reason().c_str());
        quitDaemon();
        return 0;
    }
    Result<int> channel = registerApp(argc, argv);
    if (!channel) {
        std::fprintf(stderr, "%s\n", channel.reason().c_str());
        return 0;
    }
    links.korva.fd = *channel;
    if (!interruptRequested()) awaitFirstEvent(links.korva.fd);
    if (interruptRequested()) {
        std::fflush(stdout);
        quitDaemon();
        return 0;
    }
    if (startApp("RQaudio") && startApp("RQvideo")) {
        if (runDaemon() == DaemonEnd::shutdown) {
            std::fflush(stdout);
            quitDaemon();
        }
        return 0;
    }
    std::fputs("ZEF_PATH environment variable not set, quitting...\n", stdout);
    std::fflush(stdout);
    quitDaemon();
    return 0;
}
