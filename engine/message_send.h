// Control-message senders of the engine: the engine flavour of the header writer, messages to
// attached applications with their output queues, and engine-to-engine messaging with its
// connection and name helpers.
#pragma once

#include <netinet/in.h>

#include <span>

#include "lib/wire.h"

// Stamps header.sessionId with the session id's low byte, then writes header and payload.
// 1 when both were written; 0 for a negative fd (nothing written) or a failed write
// ("Engine: write error").
int sendControlMessage(int fd, ControlHeader& header, const void* payload, int length);

// A header that names this engine as sender: its user's login name and the host's own address.
ControlHeader engineHeader(int tag);

// One control message to the application in slot, or to every attached one when slot < 0, queued
// and written as far as each connection takes it now.
void sendAppMessage(int slot, int tag, const void* payload, int length);
// Queues a packed control message for the application in slot and writes what the connection
// takes now. A failed write loses the message ("Engine: write error"); an application whose
// queue would overflow is dropped like one that closed its connection.
void queueAppMessage(int slot, std::span<const uint8_t> message);
// Writes what the application in slot takes now of its queue; a failed write loses the queue
// ("Engine: write error"), and the slot is cleaned up once its end is read.
void flushApp(int slot);
// An application whose connection has ended or broken: unregistered, its slot freed.
void dropApp(int slot);

// Passes data towards the engine of member destination (> 0 that member, 0 the first other
// member, < 0 every other member) over links.members; 1 or 0 as described at the definition.
int sendMemberMessage(int destination, int tag, const void* data, int length);
// Connects to the engine of member's host (port kControlPort) in a free member slot and sends it
// the message; 0 when no slot is free or the connection is refused.
int sendNewMessage(const MemberRecord& member, int tag, const void* data, int length);
// Connects to the engine at address (network order) and announces this member with
// TAG_ENGINE_CONNECT; the connection, or -1 (nothing reported) when it is refused.
int connect2member(uint32_t address);
// The lowest free member slot other than the local member's handle, or -1.
int getFreeMbrSocket();

int getHostFullName(std::span<char> name);
int getHostName(uint32_t address, std::span<char> name);
int addr2name(const sockaddr_in& address, std::span<char> name);
