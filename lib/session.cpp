// The session-manager interface: connection to the engine, requests, message dispatch, member
// mirror and callbacks.
#include "lib/session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/common.h"
#include "lib/host.h"
#include "lib/server.h"

ManagerData managerData;
// Indexed by the handle the engine assigns. A slot keeps its last record after the member is
// deleted, so only memberActive tells whether the record is current.
std::array<MemberRecord, kMaxMembers> member{};
// Holds 1 for a handle the engine added and has not yet deleted, 0 otherwise; zefSessionInitialize
// resets every flag.
std::array<int32_t, kMaxMembers> memberActive{};
// zefSessionCreate sets this to 0, and each TAG_LOCAL_MEMBER message replaces it; that message may
// set it to -1.
int32_t localHandle = 0;
bool first = true;
bool server = false;

namespace {

// Each callback starts empty, and an empty one is skipped when its message arrives.
SessionUserNotice inviteCallback, acceptCallback, rejectCallback, addMemberCallback,
    deleteMemberCallback, timeoutCallback, connectedCallback;
SessionDataNotice startAppCallback, serverUsersCallback;

// The slot of a type, or null when the type has no slot of that kind.
SessionUserNotice* userSlot(int type) {
    switch (type) {
        case TAG_INVITATION_RECEIVED:
            return &inviteCallback;
        case TAG_INVITATION_ACCEPTED:
            return &acceptCallback;
        case TAG_INVITATION_REJECTED:
            return &rejectCallback;
        case TAG_ADD_MEMBER:
            return &addMemberCallback;
        case TAG_DELETE_MEMBER:
            return &deleteMemberCallback;
        case TAG_INVITATION_TIMEOUT:
            return &timeoutCallback;
        case TAG_INVITATION_DELIVERED:
            return &connectedCallback;
        default:
            return nullptr;
    }
}

// The same mapping for the two callbacks that receive the raw payload, tags 20 and 103.
SessionDataNotice* dataSlot(int type) {
    switch (type) {
        case TAG_APP_START_NOTICE:
            return &startAppCallback;
        case TAG_SERVER_USERS_REPLY:
            return &serverUsersCallback;
        default:
            return nullptr;
    }
}

void InitMembers() {
    memberActive.fill(0);
}

void InitCallbacks() {
    // These are the seven user-callback types, and each has a slot, so the dereference never meets
    // null.
    for (int type : {13, 14, 15, 17, 18, 21, 22}) *userSlot(type) = nullptr;
    startAppCallback = nullptr;
    serverUsersCallback = nullptr;
}

void malformed(uint8_t tag) {
    std::fprintf(stderr, "Manager: malformed message with tag %d ignored\n", tag);
}

[[noreturn]] void engineKilled() {
    std::fputs("Manager: engine killed, exitting...\n", stderr);
    std::exit(0);
}

// Reports a member or invitation to the callback of its tag, when one is registered.
void notify(uint8_t tag, const MemberRecord& who) {
    // This is called only with tags that userSlot maps, so the slot exists.
    const SessionUserNotice& callback = *userSlot(tag);
    if (!callback) return;
    UserHostRecord record;
    setName(record.userName, nameIn(who.userName));
    // The callback is not called when the host address yields neither a name nor a dotted form.
    if (getHostName(who.hostAddress, record.hostName)) callback(record);
}

MemberRecord memberIn(const uint8_t* payload) {
    // Callers check beforehand that at least kMemberRecordSize bytes are present.
    return unpackMember(std::span<const uint8_t, kMemberRecordSize>(payload, kMemberRecordSize));
}

void AddMember(const MemberRecord& record) {
    // The ADD handler has already checked that record.handle is below kMaxMembers.
    memberActive[record.handle] = 1;
    member[record.handle] = record;
    notify(TAG_ADD_MEMBER, record);
}

void DeleteMember(int handle) {
    // Children of the manager program are reaped by the system from now on.
    signal(SIGCHLD, SIG_IGN);
    memberActive[handle] = 0;
    notify(TAG_DELETE_MEMBER, member[handle]);  // the record stays in its slot
}

// Sends an invitation request for user at host; 0 without sending when host does not resolve.
int invitationRequest(int tag, std::string_view user, std::string_view host) {
    // Only the name and the address are filled in, so the handle field goes out as 0.
    MemberRecord record;
    setName(record.userName, user);
    record.hostAddress = getHostID(host);
    if (record.hostAddress == 0) return 0;
    auto bytes = packMember(record);
    zefEngineRequest(tag, bytes.data(), int(bytes.size()));
    return 1;
}

}  // namespace

uint32_t getHostID(std::string_view name) {
    if (name.empty()) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(std::string(name).c_str(), nullptr, &hints, &found) != 0 || !found) return 0;
    // Only the first result is used. With AF_INET it is an IPv4 address already in network order,
    // the form MemberRecord keeps.
    uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return address;
}

int getHostName(uint32_t address, std::span<char> buffer) {
    sockaddr_in a = ipv4Address(address, 0);
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes the lookup fail for an address that has no name, and inet_ntop then writes
    // the dotted-decimal form instead.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0 &&
        !inet_ntop(AF_INET, &a.sin_addr, name, sizeof name))
        return 0;
    setName(buffer, name);
    return 1;
}

int zefEngineRequest(int tag, const void* payload, int length) {
    // Nothing is written without a connection, yet 1 is still returned, so a caller's result does
    // not show whether the request went out.
    if (managerData.socket > 0)
        sendControlMessage(managerData.socket, clientHeader(tag, length), payload, length);
    return 1;
}

int zefSessionInitialize() {
    // One manager connection per process: an earlier one that was not quit is replaced.
    if (managerData.socket > 0) close(managerData.socket);
    managerData.socket = socket(AF_INET, SOCK_STREAM, 0);
    if (managerData.socket < 0) {
        // Stored as 0, which the other functions treat as no connection.
        managerData.socket = 0;
        std::fputs("Manager: can't open manage socket\n", stderr);
        return 0;
    }
    // The engine is reached on this same host, at the fixed control port.
    managerData.engineAddr = ipv4Address(ownHostAddress(), kControlPort);
    if (connect(managerData.socket, reinterpret_cast<const sockaddr*>(&managerData.engineAddr),
                sizeof managerData.engineAddr) != 0) {
        std::fputs("Manager: can not connect to engine\n", stderr);
        std::exit(0);
    }
    // The attach request is the first message on the new connection, ahead of any other request.
    zefEngineRequest(TAG_MANAGER_ATTACH, nullptr, 0);
    InitMembers();
    // Only the first call clears the callbacks, so callbacks registered before a later
    // re-initialization survive it.
    if (first) {
        InitCallbacks();
        first = false;
    }
    // Once a registry has been found the flag stays set, so a later call calls serverAdd again
    // even when serverInit then finds none.
    if (serverInit() != 0) server = true;
    if (server) serverAdd();
    return 1;
}

int zefSessionCreate() {
    zefEngineRequest(TAG_CREATE_SESSION, nullptr, 0);
    // This is set before any reply arrives; a later TAG_LOCAL_MEMBER message overrides it.
    localHandle = 0;
    return 1;
}

void zefSessionRegisterWithXt() {}

int zefSessionGetFD(fd_set& set) {
    FD_ZERO(&set);
    // Without a connection the set stays empty and 0 is returned.
    if (managerData.socket > 0) FD_SET(managerData.socket, &set);
    return managerData.socket;
}

void zefProcessIncoming(const fd_set& set) {
    if (managerData.socket > 0 && FD_ISSET(managerData.socket, &set)) zefReadEngineMessage();
}

void zefReadEngineMessage() {
    ControlHeader header;
    std::vector<uint8_t> payload;
    // readControlMessage gives -1 on a read error and 0 when the stream cannot go on; any other
    // result means a whole message and falls through to the handler.
    switch (readControlMessage(managerData.socket, header, payload)) {
        case -1:
            // After a read error nothing is handled and the connection stays open for the next
            // select.
            std::fputs("Manager: data reading error\n", stderr);
            return;
        case 0:  // closed, or a length no engine sends: the stream cannot be followed further
            engineKilled();
    }
    zefEngineMessageHandle(header.tag, payload.data(), int(payload.size()));
}

void zefEngineMessageHandle(uint8_t tag, const uint8_t* payload, int length) {
    // The handle of a DELETE or LOCAL message, or -2 when the payload holds none.
    auto handleIn = [&] { return length >= 4 ? int32_t(get32(payload)) : -2; };
    switch (tag) {
        case TAG_INVITATION_RECEIVED:
        case TAG_INVITATION_ACCEPTED:
        case TAG_INVITATION_REJECTED:
        case TAG_INVITATION_TIMEOUT:
        case TAG_INVITATION_DELIVERED:
            if (length < int(kMemberRecordSize)) return malformed(tag);
            return notify(tag, memberIn(payload));
        // Tag 16 is accepted and ignored without a report.
        case 16:
            return;
        case TAG_ADD_MEMBER: {
            if (length < int(kMemberRecordSize)) return malformed(tag);
            MemberRecord record = memberIn(payload);
            // The handle is a single byte, so only the values 20 to 255 can fail this check.
            if (record.handle >= kMaxMembers) return malformed(tag);
            return AddMember(record);
        }
        case TAG_DELETE_MEMBER: {
            int32_t h = handleIn();
            if (h < 0 || h >= kMaxMembers) return malformed(tag);
            return DeleteMember(h);
        }
        case TAG_LOCAL_MEMBER: {
            int32_t h = handleIn();
            if (h < -1 || h >= kMaxMembers) return malformed(tag);  // -1: no local member
            localHandle = h;
            return;
        }
        case TAG_APP_START_NOTICE:
        case TAG_SERVER_USERS_REPLY:
            // dataSlot maps both tags, so the reference is always bound; the callback gets the raw
            // payload and its length.
            if (const SessionDataNotice& callback = *dataSlot(tag)) callback(payload, length);
            return;
        default:
            // An unknown tag is reported and otherwise ignored, leaving the mirror unchanged.
            std::fprintf(stderr, "Manager: wrong message tag %d\n", tag);
    }
}

void zefRegistryReplyHandle(uint8_t tag, const uint8_t* payload, int length) {
    if (tag == TAG_SERVER_USERS_REPLY) {
        // This is the same callback the engine's tag 103 message reaches, so a user list arrives
        // in one form by either path.
        if (serverUsersCallback) serverUsersCallback(payload, length);
        return;
    }
    // A tag the engine may send is right from the engine only; any other is wrong everywhere.
    if (tag >= TAG_INVITATION_RECEIVED && tag <= TAG_INVITATION_DELIVERED)
        std::fprintf(stderr, "Manager: registry reply with tag %d ignored, not a user list\n", tag);
    else
        std::fprintf(stderr, "Manager: wrong message tag %d\n", tag);
}

int zefSessionAddMember(std::string_view user, std::string_view host) {
    return invitationRequest(TAG_INVITE_MEMBER, user, host);
}

int zefSessionAcceptInvitation(const UserHostRecord& inviter) {
    // The host name is looked up again, so an inviter whose name no longer resolves gets 0 and
    // nothing is sent.
    return invitationRequest(TAG_ACCEPT_INVITATION, nameIn(inviter.userName),
                             nameIn(inviter.hostName));
}

int zefSessionRejectInvitation(const UserHostRecord& inviter) {
    return invitationRequest(TAG_REJECT_INVITATION, nameIn(inviter.userName),
                             nameIn(inviter.hostName));
}

void zefSessionAddCallback(int16_t type, SessionUserNotice callback) {
    // A null slot means the type belongs to the other overload or to none, and the callback is
    // then dropped.
    if (SessionUserNotice* slot = userSlot(type))
        *slot = std::move(callback);
    else
        std::fputs("Manager: Unknown control callback type\n", stderr);
}

void zefSessionAddCallback(int16_t type, SessionDataNotice callback) {
    if (SessionDataNotice* slot = dataSlot(type))
        *slot = std::move(callback);
    else
        std::fputs("Manager: Unknown control callback type\n", stderr);
}

int zefSessionQuit() {
    // The registry entry is removed before the engine is told, and even when there is no engine
    // connection.
    if (server) serverDel();
    zefEngineRequest(TAG_MANAGER_QUIT, nullptr, 0);
    // Without a connection the quit request above wrote nothing.
    if (managerData.socket <= 0) return -1;
    int result = close(managerData.socket);
    // Requests after the quit write nothing, even once the descriptor number is reused.
    managerData.socket = 0;
    return result;
}

int zefSessionQueryMembers() {
    return zefEngineRequest(TAG_QUERY_MEMBERS, nullptr, 0);
}

void zefSessionSendToApp(int port, int16_t type, const void* data, int length) {
    // The record always carries at least one data byte; with no data it is a zero.
    const std::size_t n = length > 0 ? std::size_t(length) : 1;
    // For example, a length of 10 gives 25 bytes: the port at 8..11, the type at 12..13, the data
    // at 14..23 and the trailing byte at 24. The sender and destination fields at 0..7 stay zero,
    // and empty data gives 16 bytes.
    std::vector<uint8_t> record(appdata::kOverhead + n);
    put32(&record[appdata::kAppPort], uint32_t(port));
    put16(&record[appdata::kDataType], uint16_t(type));
    if (length > 0) std::memcpy(&record[appdata::kData], data, std::size_t(length));
    zefEngineRequest(TAG_APP_DATA, record.data(), int(record.size()));
}

int zefSessionStartApp(int application) {
    uint8_t number[4];
    // The application number goes out as four big-endian bytes.
    put32(number, uint32_t(application));
    return zefEngineRequest(TAG_START_APP, number, sizeof number);
}

int zefSessionReset() {
    // Each of these session requests is a header with no payload and always returns 1.
    return zefEngineRequest(TAG_RESET_SESSION, nullptr, 0);
}
int zefSessionSaveInit() {
    return zefEngineRequest(TAG_SAVE_INIT, nullptr, 0);
}
int zefSessionSaveClose() {
    return zefEngineRequest(TAG_SAVE_CLOSE, nullptr, 0);
}
int zefSessionRestoreInit() {
    return zefEngineRequest(TAG_RESTORE_INIT, nullptr, 0);
}
int zefSessionRestoreClose() {
    return zefEngineRequest(TAG_RESTORE_CLOSE, nullptr, 0);
}
