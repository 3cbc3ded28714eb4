// The audio tool's process name, as ps and top show it.
#pragma once

#include <sys/prctl.h>
#include <unistd.h>

// Names the process "RQaudio". The engine starts the tool with an empty argument list, which
// leaves it no command line: ps -ef and ps aux would show "?". Such a start is turned into one
// with the argument list {"RQaudio"}, the same program (/proc/self/exe, even when it was
// replaced meanwhile) and the same environment; the process id stays, and the toolkit sees the
// program name it was given in place of the empty one before. When that start is not possible
// the tool goes on unnamed. The short name (ps -e, top) is set as well, since a start through
// /proc/self/exe names the process "exe"; threads made later take it over.
inline void nameProcess(int argc, char** argv) {
    if (argc < 1 || !argv[0] || !argv[0][0]) {
        char name[] = "RQaudio";
        char* const named[] = {name, nullptr};
        execve("/proc/self/exe", named, environ);
    }
    prctl(PR_SET_NAME, "RQaudio", 0, 0, 0);
}
