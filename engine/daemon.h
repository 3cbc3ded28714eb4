// The engine daemon: its sockets, the select loop and its dispatch, launching the media tools,
// shutdown, and the engine flavour of the stream readers.
#pragma once

#include <sys/select.h>

#include <array>

#include "lib/wire.h"

extern int serverSocket;
extern int tmpSocket;
extern std::array<int, kMaxMembers> appSocket;
extern std::array<int, kMaxMembers> mbrSocket;
extern int korvaSock;
extern int inviteSocket;
extern int localSocket;
extern int dbState;

// Stream I/O, engine flavour: as the client's, but a failure (-1) is reported in perror form
// with the prefix "readAll" or "writeAll".
int readAll(int fd, void* buffer, int size);
int writeAll(int fd, const void* buffer, int size);
// Reads one header; reports end of stream and read errors; puts the connection's peer address
// into header.sender.hostAddress.
int readMsgHeader(int fd, ControlHeader& header);

void initDaemon();
void openServerSocket();
[[noreturn]] void runDaemon();
void setFD(fd_set& set);
void readAppMessage(int slot);
void readNewMessage();
void handleAppMessage(int slot, const ControlHeader& header, const uint8_t* payload, int length);
void handleNewMessage(const ControlHeader& header, const uint8_t* payload, int length);
void quitDaemon();
// Runs the SIGINT shutdown when the signal has arrived; returns otherwise.
void serveInterrupt();
[[noreturn]] void killClbk(int signal);
int startApp(const char* name);
int start_process(const char* path);
int getFreeAppSocket();
int getFreeMbrSocket();
