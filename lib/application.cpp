// A media tool's attachment to the engine, its control messages and its media datagrams.
#include "lib/application.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lib/common.h"
#include "lib/database.h"
#include "lib/host.h"
#include "lib/multicast.h"
#include "lib/rtp.h"

namespace {

// The address a sender uses for a member; replaced as one word so that a concurrent sender sees
// either the old or the new one.
uint32_t memberAddress(const ZefApp* app, int h) {
    // The field is not atomic itself. The const_cast lets atomic_ref load it with the same
    // one-word access that appAddMember's store uses. Relaxed order is enough because callers
    // first read the slot's active flag, which orders the rest of the record.
    return std::atomic_ref(const_cast<uint32_t&>(app->members[h].hostAddress))
        .load(std::memory_order_relaxed);
}

bool isOtherMember(const ZefApp* app, int h) {
    // The range test runs first, so active is never indexed outside 0..kMaxMembers-1. The handle
    // must be active and differ from the local one: with localHandle 2, handle 2 is refused and an
    // active handle 3 is accepted.
    return h >= 0 && h < kMaxMembers && app->active[h].load(std::memory_order_acquire) &&
           h != app->localHandle.load(std::memory_order_relaxed);
}

void malformed(uint8_t tag) {
    std::fprintf(stderr, "Application: malformed message with tag %d ignored\n", tag);
}

void engineLoss(ZefApp* app) {
    // Reached when a control read fails. engineLost keeps the message to one print, and it keeps
    // zefAppGetFD and zefAppProcessIncoming away from the engine socket from then on.
    if (!app->engineLost) std::fputs("App: engine killed, exitting...\n", stderr);
    app->engineLost = true;
    // A quit callback takes over and the record stays alive. Otherwise the record is released and
    // the process ends.
    if (app->quitCb) {
        app->quitCb();
        return;
    }
    appQuit(app);
    std::exit(0);
}

void appAddMember(ZefApp* app, const uint8_t* payload) {
    // Before this indexes members by the record's handle, the caller has checked the payload
    // length and that the first byte is below kMaxMembers.
    MemberRecord record =
        unpackMember(std::span<const uint8_t, kMemberRecordSize>(payload, kMemberRecordSize));
    int h = record.handle;
    MemberRecord& slot = app->members[h];
    slot.handle = record.handle;
    std::memcpy(slot.userName, record.userName, sizeof slot.userName);
    // The name and handle are written first, the address as one word, then active with release
    // order. A sender that sees the slot active through an acquire load therefore also sees the
    // whole record.
    std::atomic_ref(slot.hostAddress).store(record.hostAddress, std::memory_order_relaxed);
    app->active[h].store(1, std::memory_order_release);
    ++app->numMembers;
    if (app->addMemberCb) app->addMemberCb(h);
}

void appDeleteMember(ZefApp* app, int h) {
    // Release order pairs with the senders' acquire loads, so they skip the slot from now on. The
    // record itself is left in place.
    app->active[h].store(0, std::memory_order_release);
    --app->numMembers;
    if (app->deleteMemberCb) app->deleteMemberCb(h);
}

void appPriorityData(ZefApp* app, const uint8_t* payload, int length) {
    if (!app->priorityDataCb) return;
    // The data pointer points into the control read's buffer, and its length is whatever follows
    // the fixed header fields.
    app->priorityDataCb(int16_t(get16(payload + appdata::kDataType)),
                        payload[appdata::kSenderHandle], payload + appdata::kData,
                        length - int(appdata::kOverhead));
}

template <typename Callback>
void storeCallback(ZefApp* app, uint16_t type, Callback callback,
                   std::initializer_list<std::pair<uint16_t, Callback ZefApp::*>> slots) {
    // The pairs map each kind to a member of ZefApp. The first match is overwritten, so a later
    // registration replaces an earlier one.
    for (auto [kind, slot] : slots)
        if (kind == type) {
            app->*slot = std::move(callback);
            return;
        }
    std::fputs("Unknown application event tag\n", stderr);
}

}  // namespace

int appEngineRequest(ZefApp* app, int tag, const void* payload, int length) {
    // Without an engine socket the request is dropped. The result is 1 in both cases.
    if (app->engineSocket >= 0)
        sendControlMessage(app->engineSocket, clientHeader(tag, length), payload, length);
    return 1;
}

ZefApp* zefAppAttach(int port) {
    auto app = std::make_unique<ZefApp>();
    // A tool whose session key file is refused must not fall back to plain datagrams, and a null
    // attach would read to its program as "no engine here", on which it carries on: the program
    // ends here, with the key's reason, for every program that attaches.
    const auto& key = seal::processKey();
    if (!key) {
        std::fprintf(stderr, "Application: %s\n", key.reason().c_str());
        std::exit(1);
    }
    // The key is copied into the record, so every datagram this tool sends is sealed and every one
    // it receives must open.
    app->key = *key;
    app->port = port;
    app->dataSocket = socket(AF_INET, SOCK_DGRAM, 0);
    if (app->dataSocket < 0) {
        std::fputs("Application: can't open socket\n", stderr);
        return nullptr;
    }
    // The fail lambda closes whichever sockets are open, and returning from it lets the unique_ptr
    // free the record.
    auto fail = [&] {
        if (app->engineSocket >= 0) close(app->engineSocket);
        close(app->dataSocket);
        return nullptr;
    };
    // The data socket takes the given port on every interface, so members' datagrams arrive
    // whatever interface they reach.
    app->bindAddr = ipv4Address(htonl(INADDR_ANY), port);
    if (bind(app->dataSocket, reinterpret_cast<const sockaddr*>(&app->bindAddr),
             sizeof app->bindAddr) != 0)
        return fail();
    app->engineSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (app->engineSocket < 0) {
        std::fputs("Application: can't open control socket\n", stderr);
        return fail();
    }
    // The engine is reached on the host's primary address at kControlPort. That same address, with
    // the data port, becomes ownAddr.
    uint32_t self = ownHostAddress();
    app->engineAddr = ipv4Address(self, kControlPort);
    if (connect(app->engineSocket, reinterpret_cast<const sockaddr*>(&app->engineAddr),
                sizeof app->engineAddr) != 0)
        return fail();
    app->ownAddr = ipv4Address(self, port);
    // The attach payload is the data port's two bytes, already in network order as held in
    // sin_port. The detach request carries the port as four bytes through put32 instead.
    appEngineRequest(app.get(), TAG_APP_ATTACH, &app->ownAddr.sin_port, 2);
    return app.release();
}

void zefAppDettach(ZefApp* app) {
    // appQuit deletes the record, so after it only global state is touched here.
    if (!app) return;
    uint8_t port[4];
    put32(port, uint32_t(app->port));
    appEngineRequest(app, TAG_APP_DETACH, port, sizeof port);
    appQuit(app);
    if (database.load()) dbClose();
}

void appQuit(ZefApp* app) {
    if (multicast.load() && app->localHandle.load() >= 0) closeMulticast(app->dataSocket);
    close(app->dataSocket);
    mcast.joined = false;  // whatever membership the socket held ended with it
    close(app->engineSocket);
    // The record is freed here, so the caller's pointer dangles from now on. Inside a control
    // message this happens just before exit.
    delete app;
}

void zefAppAddCallback(ZefApp* app, uint16_t type, AppNotice callback) {
    // Each overload lists only the kinds whose callback type fits its own, so a kind with the
    // wrong signature is reported by storeCallback and nothing is stored.
    storeCallback(app, type, std::move(callback),
                  {{APP_CB_LOCAL_MEMBER, &ZefApp::localMemberCb}, {APP_CB_QUIT, &ZefApp::quitCb}});
}

void zefAppAddCallback(ZefApp* app, uint16_t type, AppMemberNotice callback) {
    storeCallback(app, type, std::move(callback),
                  {{APP_CB_ADD_MEMBER, &ZefApp::addMemberCb},
                   {APP_CB_DELETE_MEMBER, &ZefApp::deleteMemberCb}});
}

void zefAppAddCallback(ZefApp* app, uint16_t type, AppDataNotice callback) {
    storeCallback(app, type, std::move(callback),
                  {{APP_CB_PRIORITY_DATA, &ZefApp::priorityDataCb}});
}

int zefAppGetFD(ZefApp* app, fd_set& set) {
    FD_ZERO(&set);
    FD_SET(app->dataSocket, &set);
    // Once the engine's end has been reported, its socket would only wake select again.
    if (!app->engineLost) FD_SET(app->engineSocket, &set);
    return app->engineSocket;
}

int zefAppProcessIncoming(ZefApp* app, const fd_set& set) {
    // engineLost is tested before FD_ISSET, since zefAppGetFD stopped adding the engine socket
    // once the loss was reported.
    if (app->engineLost || !FD_ISSET(app->engineSocket, &set)) return 0;
    zefReadAppMessage(app);
    return 1;
}

int zefAppGetLocalHandle(const ZefApp* app) {
    return app->localHandle.load();
}
int zefAppGetNumMembers(const ZefApp* app) {
    return app->numMembers;
}

void zefReadAppMessage(ZefApp* app) {
    ControlHeader header;
    // The payload lives until this function returns. That is why priority data handed to its
    // callback is valid only during the call.
    std::vector<uint8_t> payload;
    // A length beyond the bound can only come from a broken engine and counts as its loss.
    if (readControlMessage(app->engineSocket, header, payload) != 1) return engineLoss(app);
    appProcessMessage(app, header.sessionId, header.tag, payload.data(), int(payload.size()));
}

void appProcessMessage(ZefApp* app, uint8_t sessionId, uint8_t tag, const uint8_t* payload,
                       int length) {
    // The handle is the first four payload bytes. A payload shorter than four gives -2 and is
    // refused. The low bound lets TAG_LOCAL_MEMBER accept -1 while a delete needs 0 or more; for
    // example -1 passes for the local member and fails for a delete.
    auto handleIn = [&](int low) {
        int32_t h = length >= 4 ? int32_t(get32(payload)) : -2;
        return std::pair{h, length >= 4 && h >= low && h < kMaxMembers};
    };
    switch (tag) {
        case TAG_ADD_MEMBER:
            if (length < int(kMemberRecordSize) || payload[0] >= kMaxMembers) return malformed(tag);
            return appAddMember(app, payload);
        case TAG_DELETE_MEMBER: {
            auto [h, ok] = handleIn(0);
            if (!ok) return malformed(tag);
            return appDeleteMember(app, h);
        }
        case TAG_LOCAL_MEMBER: {
            auto [h, ok] = handleIn(-1);  // -1: the session has no local member
            if (!ok) return malformed(tag);
            // The handle and session id are stored before the multicast join and the callback, so
            // both see the new values.
            app->localHandle.store(h);
            app->sessionId = sessionId;
            if (multicast.load())
                initMulticast(app->dataSocket, app->sessionId, app->port, app->groupAddr);
            if (app->localMemberCb) app->localMemberCb();
            return;
        }
        case TAG_QUIT:
            // A registered quit callback takes over and the record stays alive. Otherwise the
            // record is released and the process ends, as in engineLoss but without its message.
            if (app->quitCb) return app->quitCb();
            appQuit(app);
            std::exit(0);
        case TAG_DATABASE_START:
            // The recorder socket is bound locally to the data port plus 2.
            dbInit(app->port + 2);
            database.store(1);
            return;
        case TAG_DATABASE_STOP:
            dbClose();
            return;
        case TAG_PRIORITY_DATA:
            // The length check guarantees appPriorityData a data length of zero or more.
            if (length < int(appdata::kOverhead)) return malformed(tag);
            return appPriorityData(app, payload, length);
        default:
            std::fprintf(stderr, "Application: wrong message tag %d\n", tag);
    }
}

int sendPacket(int socket, uint32_t hostAddress, int port, const uint8_t* buffer, int length) {
    sockaddr_in to = ipv4Address(hostAddress, port);
    return sendto(socket, buffer, std::size_t(length), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) >= 0;
}

int zefAppSendData(ZefApp* app, int index, int payloadType, const uint8_t* payload, int length) {
    // A negative length is treated as an empty payload.
    if (length < 0) length = 0;
    std::vector<uint8_t> datagram(kRtpHeaderSize + std::size_t(length));
    RTPfillHeader(datagram.data(), payloadType);
    if (length > 0) std::memcpy(datagram.data() + kRtpHeaderSize, payload, std::size_t(length));
    // RTP header bytes 8..11 are the synchronisation source, set to this tool's handle. Receivers
    // check it against their member table, so a tool without a handle (-1, sent as 0xFFFFFFFF) is
    // refused everywhere.
    put32(&datagram[8], uint32_t(app->localHandle.load(std::memory_order_relaxed)));
    if (app->key) {
        // Sealed for this host's address as the session knows it, which the other members hold
        // its datagrams' source to.
        const int self = app->localHandle.load(std::memory_order_relaxed);
        // Until the member record for this tool has arrived, the address it was attached with
        // stands in.
        const bool known = self >= 0 && self < kMaxMembers && app->active[self].load();
        const std::span<const uint8_t> plain(datagram);
        datagram = seal::sealDatagram(
            *app->key, plain.first(kRtpHeaderSize), plain.subspan(kRtpHeaderSize),
            known ? memberAddress(app, self) : app->ownAddr.sin_addr.s_addr);
    }
    const int size = int(datagram.size());
    // A negative index fans out. Every path of this function returns 0.
    if (index < 0) {
        if (multicast.load()) {
            if (sendto(app->dataSocket, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&app->groupAddr),
                       sizeof app->groupAddr) < 0)
                return 0;
        } else {
            // Without multicast, the datagram goes one by one to each active slot other than this
            // tool's own. Send failures are not looked at.
            for (int h = 0; h < kMaxMembers; ++h)
                if (isOtherMember(app, h))
                    sendPacket(app->dataSocket, memberAddress(app, h), app->port, datagram.data(),
                               size);
        }
        // The recorder copy is made only for fan-out sends, and it is the datagram as sent, sealed
        // when a key is held.
        if (database.load()) dbAdd(datagram.data(), size);
        return 0;
    }
    int target = index;
    // Index 0 picks the lowest other active handle. With local 0 and members 0, 2 and 5 active,
    // the target is 2. When there is none, target reaches kMaxMembers, which isOtherMember
    // refuses, so nothing is sent.
    if (index == 0) {
        target = 0;
        while (target < kMaxMembers && !isOtherMember(app, target)) ++target;
    }
    // An explicit index is the member handle itself. This tool's own handle or an inactive one
    // sends nothing.
    if (isOtherMember(app, target))
        sendPacket(app->dataSocket, memberAddress(app, target), app->port, datagram.data(), size);
    return 0;
}

int zefAppGetData(ZefApp* app, const fd_set& set, std::unique_ptr<uint8_t[]>& out) {
    if (!FD_ISSET(app->dataSocket, &set)) return 0;
    // Not zeroed: only the bytes received are read, and a flood must not cost 60 KB of clearing
    // per datagram.
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(app->dataSocket, buffer.get(), kMaxDatagram, 0,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
        std::fputs("Application: recvfrom error\n", stderr);
        return 0;
    }
    // The synchronisation source names the sender; only that member's host may use its name.
    if (n < int(kRtpHeaderSize)) return 0;
    // Only IPv4 sources are compared against the member addresses below.
    if (from.sin_family != AF_INET) return 0;
    std::optional<std::vector<uint8_t>> opened;
    if (app->key) {
        // Opening is tied to the source address, which must match the address the sender sealed
        // with.
        opened = seal::openDatagram(*app->key, {buffer.get(), std::size_t(n)}, kRtpHeaderSize,
                                    from.sin_addr.s_addr);
        if (!opened) return 0;
    }
    // The header is read from the received bytes, the part that openDatagram was given as the
    // first kRtpHeaderSize bytes.
    uint32_t ssrc = get32(&buffer[8]);
    // For example, a datagram carrying 0xFFFFFFFF, or an inactive handle, or a handle whose member
    // lives on another host, is dropped.
    if (ssrc >= uint32_t(kMaxMembers) || !app->active[ssrc].load() ||
        from.sin_addr.s_addr != app->members[ssrc].hostAddress)
        return 0;
    // The replay record is keyed by source address with the RTP timestamp (bytes 4..7) and
    // sequence number (bytes 2..3). It is consulted only after the member test passes.
    if (opened && !app->replay.fresh(from.sin_addr.s_addr, get32(&buffer[4]), get16(&buffer[2])))
        return 0;
    // The recorder gets the datagram as it came over the network.
    if (database.load()) dbAdd(buffer.get(), int(n));
    // In an open session the received buffer itself is handed over, without a copy.
    if (!opened) {
        out = std::move(buffer);
        return int(n);
    }
    out = std::make_unique_for_overwrite<uint8_t[]>(opened->size());
    std::memcpy(out.get(), opened->data(), opened->size());
    return int(opened->size());
}

void zefAppSendPriorityData(ZefApp* app, int32_t destination, int16_t kind, const uint8_t* data,
                            int length) {
    if (length < 0) length = 0;
    std::vector<uint8_t> record(appdata::kOverhead + std::size_t(length));
    // The handle is kept to its low byte, so a tool without a handle sends 255.
    record[appdata::kSenderHandle] = uint8_t(app->localHandle.load());
    put32(&record[appdata::kDestination], uint32_t(destination));
    put32(&record[appdata::kAppPort], uint32_t(app->port));
    put16(&record[appdata::kDataType], uint16_t(kind));
    if (length > 0) std::memcpy(&record[appdata::kData], data, std::size_t(length));
    // Priority data goes through the engine's control stream, not the data socket.
    appEngineRequest(app, TAG_APP_PRIORITY_DATA, record.data(), int(record.size()));
}
