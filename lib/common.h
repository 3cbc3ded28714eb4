// Control messages, client flavour: stream I/O and header packing for media tools, session
// managers and the registry client. Nothing here prints; results follow the engine's conventions.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <vector>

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

// How long a peer may take to finish a message once its first byte has arrived, and how long the
// registry may take to answer a request.
constexpr std::chrono::milliseconds kPeerDeadline{3000};

// Reads one whole message: the header, then header.length payload bytes into payload (none when
// the length is 0 or less). The first byte may take as long as it takes; from its arrival the
// whole message must be in within kPeerDeadline. 1 when it all arrived; 0 when the peer closed or
// fell silent past the deadline first, or when the header announces more than kMaxPayload (a
// broken stream: nothing is allocated or read for it); -1 when a read failed.
int readControlMessage(int fd, ControlHeader& header, std::vector<uint8_t>& payload);
// The same, but the whole message, its first byte included, must have arrived by deadline.
int readControlMessageBy(int fd, ControlHeader& header, std::vector<uint8_t>& payload,
                         std::chrono::steady_clock::time_point deadline);

// The header every client request carries: the tag's low byte, the login name and the host's own
// address as sender, and length; the other fields carry no meaning and stay zero.
ControlHeader clientHeader(int tag, int length);

// An IPv4 socket address; address in network order.
sockaddr_in ipv4Address(uint32_t address, int port);
