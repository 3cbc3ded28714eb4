// A media tool's attachment to the engine of its host: the ZefApp record with its mirror of the
// member table, control messages from the engine, and the media datagrams exchanged directly
// with the other members' tools.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "lib/seal.h"
#include "lib/wire.h"

// Callback kinds of zefAppAddCallback.
enum : uint16_t {
    APP_CB_LOCAL_MEMBER = 0,
    APP_CB_QUIT = 1,
    APP_CB_PRIORITY_DATA = 2,
    APP_CB_ADD_MEMBER = 3,
    APP_CB_DELETE_MEMBER = 4,
};

using AppNotice = std::function<void()>;                  // local member known, quit
using AppMemberNotice = std::function<void(int handle)>;  // member added, deleted
// Priority data: kind, sender's handle, the data (valid only during the call), its length.
using AppDataNotice =
    std::function<void(int16_t dataType, uint8_t senderHandle, const uint8_t* data, int length)>;

// Largest datagram taken by a receive; the rest of a longer one is lost.
constexpr int kMaxDatagram = 60000;

struct ZefApp {
    int32_t port = 0;
    int dataSocket = -1;
    int engineSocket = -1;
    int32_t sessionId = 0;
    sockaddr_in bindAddr{};
    sockaddr_in ownAddr{};
    sockaddr_in engineAddr{};
    sockaddr_in groupAddr{};
    // The member mirror is written by the thread that handles control messages and read by a
    // sending thread: a record is complete before its slot reads as active, and the address a
    // sender uses is replaced as one word.
    std::array<MemberRecord, kMaxMembers> members{};
    std::array<std::atomic<int32_t>, kMaxMembers> active{};
    int32_t numMembers = 0;
    std::atomic<int32_t> localHandle{-1};
    bool engineLost = false;  // the engine's end has been reported
    AppNotice localMemberCb;
    AppNotice quitCb;
    AppMemberNotice addMemberCb;
    AppMemberNotice deleteMemberCb;
    AppDataNotice priorityDataCb;
    // The key of a sealed session (from ZEF_KEY_FILE, read at attach): every datagram sent is
    // sealed, and every one received is opened before anything else looks at it; none in an open
    // session. The receiving thread's record of what each sender has sent, against replays, kept
    // by address for the whole session: a member who leaves and comes back, or a newcomer given
    // a departed member's handle, starts from no empty record.
    std::optional<seal::Key> key;
    seal::ReplayBook replay{kMaxMembers + 4};
};

// Attaches to the engine of this host with the given data port; null on failure. The record is
// released by zefAppDettach, or by the library itself when the engine ends the tool.
ZefApp* zefAppAttach(int port);
// Tells the engine the tool leaves, closes both sockets and releases the record; null is fine.
void zefAppDettach(ZefApp* app);

// Registers a callback for a kind; a later registration of the same kind replaces the earlier
// one. A kind outside 0..4, or one whose arguments differ from the callback's, is reported.
void zefAppAddCallback(ZefApp* app, uint16_t type, AppNotice callback);
void zefAppAddCallback(ZefApp* app, uint16_t type, AppMemberNotice callback);
void zefAppAddCallback(ZefApp* app, uint16_t type, AppDataNotice callback);

// Clears set and adds both sockets (the engine socket only while the engine is there); returns
// the engine socket, the larger descriptor.
int zefAppGetFD(ZefApp* app, fd_set& set);
// Reads and handles one control message when the engine socket is marked in set: 1, else 0. A
// message that has begun must be whole within kPeerDeadline, else the engine counts as lost.
int zefAppProcessIncoming(ZefApp* app, const fd_set& set);
int zefAppGetLocalHandle(const ZefApp* app);
int zefAppGetNumMembers(const ZefApp* app);

// Sends one datagram: the RTP header (payloadType, next sequence number, clock, the tool's
// member handle) and the payload. index < 0: every other member (or the group when multicast is
// on), with one recorder copy; 0: the first other member present; 1..19: that member.
int zefAppSendData(ZefApp* app, int index, int payloadType, const uint8_t* payload, int length);
// Receives one datagram when the data socket is marked in set. Only a datagram that holds a
// whole RTP header and comes from the host of the active member its synchronisation source
// names is handed over: out then owns the bytes and the length is returned. Else 0. In a sealed
// session the datagram must first open under the key as sent from its source address, and must
// not be a replay; out then holds the header and the opened payload.
int zefAppGetData(ZefApp* app, const fd_set& set, std::unique_ptr<uint8_t[]>& out);
// Sends data for the application of another member through the engine.
void zefAppSendPriorityData(ZefApp* app, int32_t destination, int16_t kind, const uint8_t* data,
                            int length);
// One datagram to host:port; 1 when handed to the network, else 0.
int sendPacket(int socket, uint32_t hostAddress, int port, const uint8_t* buffer, int length);

// Internal steps, open for tests.
int appEngineRequest(ZefApp* app, int tag, const void* payload, int length);
void zefReadAppMessage(ZefApp* app);
void appProcessMessage(ZefApp* app, uint8_t sessionId, uint8_t tag, const uint8_t* payload,
                       int length);
void appQuit(ZefApp* app);
