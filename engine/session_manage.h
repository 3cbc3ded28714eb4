// The engine's session table: members, local handle, attached applications, and the operations
// that change them and announce every change to the attached applications.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <span>

#include "lib/wire.h"

enum SessionStatus : int {
    SESSION_INITIALIZED = 1,
    SESSION_CREATED = 2,
    SESSION_ABANDONED = 3,
};

constexpr std::size_t kUserDataSize = 16;

struct SessionTable {
    int status = 0;
    int sessionID = 0;
    std::array<int, kMaxMembers> memberActive{};
    std::array<std::array<uint8_t, kUserDataSize>, kMaxMembers> userData{};
    std::array<MemberRecord, kMaxMembers> members{};
    int noMembers = 0;
    int localHandle = 0;
    std::array<int, kMaxMembers> appActive{};
    std::array<int, kMaxMembers> appPort{};
    std::array<sockaddr_in, kMaxMembers> appAddr{};
    int noApps = 0;
};

extern SessionTable session;

int sessionInit();
int sessionAbandon();
void setSessionID(int id);
int getSessionID();

int newMember(const MemberRecord& record);
int sessionCreate(const MemberRecord& record);
int sessionAddMember(const MemberRecord& record);
void sessionDeleteMember(int handle);
void sessionDeletePart(const MemberRecord& record);
void sessionSetLocalMember(int handle);

int sessionGetNoMembers();
// Copies the present members in handle order into out; returns how many.
int sessionGetMembers(std::span<MemberRecord, kMaxMembers> out);
// 1 when handle is a present member other than the local one; its record then goes into
// header.receiver.
int getReceiverData(int handle, ControlHeader& header);
int getUserData(int handle, std::span<uint8_t, kUserDataSize> data, MemberRecord& record);
int getUserHandle(const MemberRecord& record);
int getLocalHandle();
// Lowest member slot not in use, or kMaxMembers when the table is full.
int lowestFreeHandle();

int sessionCreated();
int sessionInitialized();
int sessionAbandoned();

int sessionAddApp(int slot, int port);
void sessionDeleteApp(int slot);
