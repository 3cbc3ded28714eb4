// The session-manager interface: a manager program's connection to the engine of its host, its
// requests, the member mirror and the callbacks that report what the engine tells it.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "lib/wire.h"

// A user at a host in text form, 72 bytes; handed to the member and invitation callbacks and
// given back to accept or reject an invitation.
struct UserHostRecord {
    char userName[20];  // zero-terminated
    char hostName[52];  // official name, or the dotted-decimal address when it has none
};
static_assert(sizeof(UserHostRecord) == 72);

// Member and invitation callbacks (types 13, 14, 15, 17, 18, 21, 22). The record is valid only
// during the call.
using SessionUserNotice = std::function<void(const UserHostRecord& who)>;
// Application start notice and registry user list (types 20 and 103): the payload as received,
// with its length so that the callback never reads past it; valid only during the call.
using SessionDataNotice = std::function<void(const uint8_t* data, int length)>;

// The connection to the engine: the socket (0 while there is none) and the engine's address.
struct ManagerData {
    int socket = 0;
    sockaddr_in engineAddr{};
};

// Process-wide state of the interface; one manager per process.
extern ManagerData managerData;
extern std::array<MemberRecord, kMaxMembers> member;  // mirror, indexed by handle
extern std::array<int32_t, kMaxMembers> memberActive;
extern int32_t localHandle;
extern bool first;   // set until the first zefSessionInitialize has cleared the callbacks
extern bool server;  // a registry server was found; never cleared

// Connects to the engine of this host and attaches as its manager; empties the mirror, clears
// the callbacks on the first call only, and publishes the user at the registry when one is
// configured. 1 when attached; 0 when no socket could be made. Ends the process with status 0
// when the engine cannot be reached.
int zefSessionInitialize();
// Asks the engine for a new session; the manager is member 0 of it from now on. 1.
int zefSessionCreate();
// Kept for manager programs written for the toolkit; does nothing.
void zefSessionRegisterWithXt();
// Clears set, adds the manager socket and returns it.
int zefSessionGetFD(fd_set& set);
// Reads and handles one message from the engine when the manager socket is marked in set. A
// message that has begun must be whole within kPeerDeadline, else the engine counts as lost.
void zefProcessIncoming(const fd_set& set);

// Invitation requests; 0 without sending when the host name does not resolve, else 1.
int zefSessionAddMember(std::string_view user, std::string_view host);
int zefSessionAcceptInvitation(const UserHostRecord& inviter);
int zefSessionRejectInvitation(const UserHostRecord& inviter);

// Stores the callback for the message type that triggers it; a type outside the callback table,
// or one whose argument differs from the callback's, is reported and nothing is stored.
void zefSessionAddCallback(int16_t type, SessionUserNotice callback);
void zefSessionAddCallback(int16_t type, SessionDataNotice callback);

// Removes the registry entry, tells the engine the manager leaves and closes the connection;
// returns the result of the close (-1 when there was no connection).
int zefSessionQuit();
int zefSessionQueryMembers();
// Data of the given type for the application with the given port, through the engine.
void zefSessionSendToApp(int port, int16_t type, const void* data, int length);
int zefSessionStartApp(int application);
int zefSessionReset();
int zefSessionSaveInit();
int zefSessionSaveClose();
int zefSessionRestoreInit();
int zefSessionRestoreClose();

// Forward lookup: the first IPv4 address of the host (network order), 0 when it does not
// resolve.
uint32_t getHostID(std::string_view name);
// Reverse lookup into buffer, cut to fit and zero-terminated: the official name, or the
// dotted-decimal form when the address has no name. 1, or 0 when not even that can be formed.
int getHostName(uint32_t address, std::span<char> buffer);

// Internal steps, open for tests and for the registry client.
int zefEngineRequest(int tag, const void* payload, int length);
void zefReadEngineMessage();
// Handles one message from the engine; payload holds length bytes.
void zefEngineMessageHandle(uint8_t tag, const uint8_t* payload, int length);
// Handles the registry's reply to a user list request: only TAG_SERVER_USERS_REPLY is taken, and
// reaches serverUsersCallback. Any other tag is reported and changes nothing: the registry has
// no say over the mirror, the local handle or the other callbacks.
void zefRegistryReplyHandle(uint8_t tag, const uint8_t* payload, int length);
