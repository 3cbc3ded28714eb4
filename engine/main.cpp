// engine: start-up order of the per-host daemon.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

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
        serveInterrupt();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return;
        pollfd p{channel, POLLIN, 0};
        int n = poll(&p, 1, int(left.count()));
        if (n > 0 || (n < 0 && errno != EINTR)) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    initDaemon();
    korvaSock = registerApp(argc, argv);
    serveInterrupt();
    awaitFirstEvent(korvaSock);
    if (startApp("RQaudio") && startApp("RQvideo")) runDaemon();
    std::fputs("ZEF_PATH environment variable not set, quitting...\n", stdout);
    std::fflush(stdout);
    quitDaemon();
    return 0;
}
