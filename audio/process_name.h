// The audio tool's process name, as ps and top show it.
#pragma once

#include <sys/prctl.h>
#include <unistd.h>

// Names the process "RQaudio". The engine starts the tool with an empty argument list, which
// leaves it no command line: ps -ef and ps aux would show "?". Such a start is turned into one
// with the argument list {"RQaudio"}, the same program file and the same environment; the process
// id stays, and the toolkit sees the program name it was given in place of the empty one before.
// The program is started again from its own path, so that its short name (ps -e, top, and
// korva, which looks for the tool by it) stays the file's name throughout; only when that path is
// gone (the file was replaced meanwhile) from /proc/self/exe, which names the process "exe" until
// the name is set below. When neither start is possible the tool goes on unnamed. Threads made
// later take the short name over.
inline void nameProcess(int argc, char** argv) {
    if (argc < 1 || !argv[0] || !argv[0][0]) {
        char name[] = "RQaudio";
        char* const named[] = {name, nullptr};
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length > 0) {
            self[length] = '\0';
            execve(self, named, environ);
        }
        execve("/proc/self/exe", named, environ);
    }
    prctl(PR_SET_NAME, "RQaudio", 0, 0, 0);
}
