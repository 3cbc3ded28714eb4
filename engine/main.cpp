// engine: start-up order of the per-host daemon.
#include <cstdio>
#include <cstdlib>

#include "engine/Event.h"
#include "engine/daemon.h"

int main(int argc, char** argv) {
    initDaemon();
    korvaSock = registerApp(argc, argv);
    serveInterrupt();
    if (startApp("RQaudio") && startApp("RQvideo")) runDaemon();
    std::fputs("ZEF_PATH environment variable not set, quitting...\n", stdout);
    std::fflush(stdout);
    quitDaemon();
    return 0;
}
