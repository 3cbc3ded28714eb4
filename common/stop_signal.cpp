// A stop asked for by a signal: the flag, the pipe and the handler.
#include "common/stop_signal.h"

#include <unistd.h>

#include <cerrno>

volatile sig_atomic_t stopRequested = 0;
int stopPipe[2] = {-1, -1};

void onStop(int) {
    stopRequested = 1;
    int saved = errno;
    [[maybe_unused]] ssize_t n = write(stopPipe[1], "x", 1);
    errno = saved;
}
