// Control-message senders of the engine: the engine flavour of the header writer, messages to
// attached applications, and engine-to-engine messaging with its connection and name helpers.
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
void sendLocalMessage(int tag, const void* payload, int length);
void sendInviteMessage(int tag, const void* payload, int length);

// Passes data towards the engine of member destination (> 0 that member, 0 the first other
// member, < 0 every other member) over mbrSocket; 1 or 0 as described at the definition.
int sendMemberMessage(int destination, int tag, const void* data, int length);
// TCP connection to port 5000 of the host at address (network order), or -1.
int connect2CE(uint32_t address);
int sendNewMessage(const MemberRecord& member, int tag, const void* data, int length);
int connect2member(uint32_t address);

int getHostFullName(std::span<char> name);
int getHostName(uint32_t address, std::span<char> name);
int addr2name(const sockaddr_in& address, std::span<char> name);
