// Session callbacks of the engine.
#include "engine/control_clbks.h"

#include "engine/links.h"
#include "engine/message_send.h"
#include "engine/session_manage.h"
#include "lib/host.h"

void zefSessionNewFromServer(int number, MemberRecord record) {
    record.handle = 0;
    zefSessionReset();
    sessionSetLocalMember(number - 1);
    sessionCreate(record);
}

// A participant takes the lowest free handle. While nobody has left that is the member count,
// so every host assigns the same handles from the same order of events; after a leave it never
// lands on a member still present.
void zefSessionNewPartFromServer(MemberRecord record) {
    record.handle = uint8_t(lowestFreeHandle());
    sessionAddMember(record);
}

void zefSessionDeletePartFromServer(const MemberRecord& record) {
    sessionDeletePart(record);
}

void zefSessionReset() {
    ControlHeader scratch;
    for (int h = 0; h < kMaxMembers; ++h)
        if (getReceiverData(h, scratch)) sessionDeleteMember(h);
    sendAppMessage(-1, TAG_QUIT, nullptr, 0);
    sessionInit();
}

void zefSessionInit() {
    sessionInit();
}

int zefSessionCreate() {
    MemberRecord record;
    record.handle = 0;
    setName(record.userName, "unknown");
    record.hostAddress = ownHostAddress();
    setSessionID(64);
    sessionSetLocalMember(0);
    return sessionCreate(record);
}

int newClbAppAttach(int fd, const ControlHeader&, const uint8_t* payload, int) {
    int slot = getFreeAppSocket();
    if (slot < 0) return 0;
    openAppSlot(slot, fd);
    sessionAddApp(slot, get16(payload));
    if (links.recording) sendAppMessage(slot, TAG_DATABASE_START, nullptr, 0);
    return 1;
}

void setRecording(bool on) {
    if (links.recording == on) return;
    links.recording = on;
    sendAppMessage(-1, on ? TAG_DATABASE_START : TAG_DATABASE_STOP, nullptr, 0);
}

void appClbAppDettach(int slot, const ControlHeader&, const uint8_t*, int) {
    sessionDeleteApp(slot);
    closeAppSlot(slot);
}

void appClbAppData(int, const ControlHeader&, const uint8_t* payload, int length) {
    int destination = int32_t(get32(payload + appdata::kDestination));
    sendMemberMessage(destination, TAG_APP_DATA, payload, length);
}
