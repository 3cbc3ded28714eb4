// A stop asked for by a signal: a flag, and a byte in a pipe that every wait of the program
// watches, so that the stop is seen at once whatever the program waits for.
#pragma once

#include <csignal>

extern volatile sig_atomic_t stopRequested;
// The pipe (read end first); the program makes it with pipe2 before it installs onStop.
extern int stopPipe[2];
// The handler: sets the flag and writes a byte to the pipe.
void onStop(int);
