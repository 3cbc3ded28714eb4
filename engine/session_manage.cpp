// The engine's session table and its operations.
#include "engine/session_manage.h"

#include "engine/message_send.h"
#include "lib/host.h"

// The single table every function below reads and writes.
SessionTable session;

namespace {

bool validHandle(int h) {
    return h >= 0 && h < kMaxMembers;
}

void sendHandle(int slot, uint8_t tag, int handle) {
    uint8_t payload[4];
    put32(payload, uint32_t(handle));
    sendAppMessage(slot, tag, payload, sizeof payload);
}

void sendRecord(int slot, const MemberRecord& record) {
    auto payload = packMember(record);
    sendAppMessage(slot, TAG_ADD_MEMBER, payload.data(), int(payload.size()));
}

}  // namespace

int sessionInit() {
    // Only status, count, local handle and the active flags are reset; old records, user data, the
    // session id and the application fields stay but are hidden.
    session.status = SESSION_INITIALIZED;
    session.noMembers = 0;
    session.localHandle = -1;
    session.memberActive.fill(0);
    return 1;
}

int sessionAbandon() {
    sessionInit();
    // Status leaves INITIALIZED, so sessionCreate refuses until sessionInit runs again.
    session.status = SESSION_ABANDONED;
    return 1;
}

void setSessionID(int id) {
    session.sessionID = id;
}
int getSessionID() {
    return session.sessionID;
}

int newMember(const MemberRecord& record) {
    int h = record.handle;
    ++session.noMembers;
    session.memberActive[h] = 1;
    MemberRecord& slot = session.members[h];
    slot.handle = record.handle;
    // setName cuts the name to the stored record's buffer.
    setName(slot.userName, nameIn(record.userName));
    slot.hostAddress = record.hostAddress;
    // The caller's record, not the stored copy, goes to every attached application (slot -1).
    sendRecord(-1, record);
    return 1;
}

int sessionCreate(const MemberRecord& record) {
    if (session.status != SESSION_INITIALIZED || !validHandle(record.handle)) return 0;
    // The first member moves the table to CREATED, so a second create fails until sessionInit.
    session.status = SESSION_CREATED;
    return newMember(record);
}

int sessionAddMember(const MemberRecord& record) {
    if (session.status != SESSION_CREATED) return 0;
    if (record.handle >= kMaxMembers) return 0;
    // A member already present with the same host address and user name is refused, whatever
    // handle it carries.
    if (getUserHandle(record) >= 0) return 0;
    return newMember(record);
}

void sessionDeleteMember(int handle) {
    session.memberActive[handle] = 0;
    --session.noMembers;
    // Every attached application is told which handle went.
    sendHandle(-1, TAG_DELETE_MEMBER, handle);
}

void sessionDeletePart(const MemberRecord& record) {
    for (int h = 0; h < kMaxMembers; ++h)
        if (session.memberActive[h] && session.members[h].hostAddress == record.hostAddress)
            sessionDeleteMember(h);
}

void sessionSetLocalMember(int handle) {
    session.localHandle = handle;
    sendHandle(-1, TAG_LOCAL_MEMBER, handle);
}

int sessionGetNoMembers() {
    return session.noMembers;
}

int sessionGetMembers(std::span<MemberRecord, kMaxMembers> out) {
    int n = 0;
    for (int h = 0; h < kMaxMembers; ++h)
        if (session.memberActive[h]) out[n++] = session.members[h];
    return n;
}

static bool isOtherMember(int h) {
    // The local member is excluded, so messages are never addressed to ourselves.
    return validHandle(h) && session.memberActive[h] && h != session.localHandle;
}

int getReceiverData(int handle, ControlHeader& header) {
    if (!isOtherMember(handle)) return 0;
    header.receiver = session.members[handle];
    return 1;
}

int getUserData(int handle, std::span<uint8_t, kUserDataSize> data, MemberRecord& record) {
    if (!isOtherMember(handle)) return 0;
    // All kUserDataSize bytes are copied.
    std::copy(session.userData[handle].begin(), session.userData[handle].end(), data.begin());
    record = session.members[handle];
    return 1;
}

int getUserHandle(const MemberRecord& record) {
    for (int h = 0; h < kMaxMembers; ++h)
        if (session.memberActive[h] && session.members[h].hostAddress == record.hostAddress &&
            nameIn(session.members[h].userName) == nameIn(record.userName))
            return h;
    return -1;
}

int getLocalHandle() {
    return session.localHandle;
}

int lowestFreeHandle() {
    int h = 0;
    while (h < kMaxMembers && session.memberActive[h]) ++h;
    return h;
}

int sessionCreated() {
    return session.status == SESSION_CREATED;
}
int sessionInitialized() {
    return session.status == SESSION_INITIALIZED;
}
int sessionAbandoned() {
    return session.status == SESSION_ABANDONED;
}

int sessionAddApp(int slot, int port) {
    // The limit is on the count of applications, not on slot.
    if (session.noApps >= kMaxMembers) return 0;
    ++session.noApps;
    session.appActive[slot] = 1;
    session.appPort[slot] = port;
    sockaddr_in& addr = session.appAddr[slot];
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ownHostAddress();
    addr.sin_port = htons(uint16_t(port));
    // A new application is caught up, to its slot alone: every present member first, then the
    // local handle if there is one.
    for (int h = 0; h < kMaxMembers; ++h)
        if (session.memberActive[h]) sendRecord(slot, session.members[h]);
    if (session.localHandle >= 0) sendHandle(slot, TAG_LOCAL_MEMBER, session.localHandle);
    return 1;
}

void sessionDeleteApp(int slot) {
    // The guard keeps a repeated delete from counting noApps down twice.
    if (!session.appActive[slot]) return;
    session.appActive[slot] = 0;
    --session.noApps;
}
