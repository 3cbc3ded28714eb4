// Control messages, client flavour: stream I/O and header packing for media tools, session
// managers and the registry client. Nothing here prints; results follow the engine's conventions.
#pragma once

#include "lib/wire.h"

// Reads exactly size bytes: 1 all arrived, 0 the peer closed first, -1 a read failed.
int readAll(int fd, void* buffer, int size);
// Writes exactly size bytes: 1 all written, 0 nothing written (size 0), -1 a write failed.
int writeAll(int fd, const void* buffer, int size);

// Writes the header (sessionId as the caller set it) with length, followed by the payload, in
// one write. Always 1: a failed write is not reported.
int sendControlMessage(int fd, const ControlHeader& header, const void* payload, int length);

// Reads one header into header; 1, or readAll's 0/-1 (header untouched then). The caller reads
// the payload of header.length bytes itself.
int readMsgHeader(int fd, ControlHeader& header);
