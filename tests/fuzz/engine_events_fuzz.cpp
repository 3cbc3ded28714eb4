// Fuzzing the framework channel: bytes from the framework, in pieces of any size, assembled into
// Events and served as the engine serves them, while an attached application watches the
// notifications. Checked after every Event: the pieces give the same Events as the whole stream
// (and as the framework's stream-buffer reader takes from it), an echo comes back unchanged, every
// handle stays in its range, the member table never holds one address twice, and the
// application's mirror of the table, built from the notifications alone, equals the table.
//
// Input: byte 0 sets the size of the pieces; the rest is the channel's byte stream.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/event.h"
#include "engine/connection.h"
#include "engine/control_clbks.h"
#include "engine/daemon.h"
#include "engine/links.h"
#include "engine/session_manage.h"
#include "lib/wire.h"
#include "tests/fuzz/invariant.h"
#include "tests/fuzz/support.h"

namespace {

struct Pipe {
    int read = -1, write = -1;
};

Pipe makePipe() {
    int fds[2];
    check(pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0, "pipe");
    // Room for the largest echo in one go, so that nothing waits in the engine's queue.
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    return {fds[0], fds[1]};
}

Pipe appPipe, korvaPipe;

// The member table as an application learns it from the notifications.
struct Mirror {
    std::array<bool, kMaxMembers> active{};
    std::array<uint32_t, kMaxMembers> address{};
    int local = -1;
    bool recording = false;  // the recorder feed, as switched by TAG_DATABASE_START and STOP
};

void follow(Mirror& mirror, std::span<const uint8_t> wire) {
    Inbox in;
    std::size_t at = 0;
    while (at < wire.size()) {
        at += inboxFeed(in, wire.subspan(at));
        check(in.state == Assembly::whole, "a notification cut short or oversized");
        ControlMessage m = takeControlMessage(in);
        const std::vector<uint8_t>& p = m.payload;
        switch (m.header.tag) {
            case TAG_ADD_MEMBER: {
                check(p.size() == kMemberRecordSize, "ADD payload size");
                MemberRecord r = unpackMember(std::span<const uint8_t, kMemberRecordSize>(p));
                check(r.handle < kMaxMembers, "ADD handle in range");
                mirror.active[r.handle] = true;
                mirror.address[r.handle] = r.hostAddress;
                break;
            }
            case TAG_DELETE_MEMBER: {
                check(p.size() == 4, "DELETE payload size");
                int32_t h = int32_t(get32(p.data()));
                check(h >= 0 && h < kMaxMembers, "DELETE handle in range");
                check(mirror.active[h], "DELETE of a member not present");
                mirror.active[h] = false;
                break;
            }
            case TAG_LOCAL_MEMBER: {
                check(p.size() == 4, "LOCAL payload size");
                int32_t h = int32_t(get32(p.data()));
                check(h >= -1 && h < kMaxMembers, "LOCAL handle in range");
                mirror.local = h;
                break;
            }
            case TAG_QUIT: {
                check(p.empty(), "QUIT without payload");
                const bool recording = mirror.recording;  // the engine's, whatever the session
                mirror = Mirror{};  // the application ends; a new session starts from nothing
                mirror.recording = recording;
                break;
            }
            case TAG_DATABASE_START:
            case TAG_DATABASE_STOP:
                check(p.empty(), "recorder switch without payload");
                check(mirror.recording != (m.header.tag == TAG_DATABASE_START),
                      "the recorder feed is switched only when it changes");
                mirror.recording = m.header.tag == TAG_DATABASE_START;
                break;
            default:
                check(false, "unexpected notification");
        }
    }
}

void checkTable(const Mirror& mirror) {
    check(session.localHandle >= -1 && session.localHandle < kMaxMembers, "local handle range");
    int count = 0;
    for (int h = 0; h < kMaxMembers; ++h) {
        bool active = session.memberActive[h] != 0;
        check(active == mirror.active[h], "mirror and table agree on who is present");
        if (!active) continue;
        ++count;
        const MemberRecord& m = session.members[h];
        check(m.handle == h, "a member's handle is its slot");
        check(m.hostAddress == mirror.address[h], "mirror and table agree on addresses");
        for (int other = 0; other < h; ++other)
            check(
                !session.memberActive[other] || session.members[other].hostAddress != m.hostAddress,
                "one address twice in the member table");
    }
    check(count == session.noMembers, "member count");
    check(mirror.local == session.localHandle, "mirror and table agree on the local handle");
    check(mirror.recording == links.recording, "mirror and engine agree on the recorder feed");
}

struct Assembled {
    int32_t type;
    std::vector<uint8_t> data;
};

// The Events of the whole stream fed at once, and how it ends.
std::vector<Assembled> assembleAtOnce(std::span<const uint8_t> stream, Assembly& end) {
    std::vector<Assembled> out;
    Inbox in(Framing::event);
    std::size_t at = 0;
    for (;;) {
        at += inboxFeed(in, stream.subspan(at));
        if (in.state != Assembly::whole) break;
        EventPtr e = takeInboxEvent(in);
        out.push_back({e->type, getData(*e)});
    }
    end = in.state;
    // The stream buffer's reader (the framework's side) takes the same Events and stops the same
    // way: at a broken head, or with the partial rest left in the buffer.
    std::vector<uint8_t> buffer(stream.begin(), stream.end());
    framework::EventFrame frame;
    framework::FrameStatus status;
    std::size_t taken = 0;
    while ((status = framework::takeEvent(buffer, frame)) == framework::FrameStatus::Whole) {
        check(taken < out.size() && out[taken].type == frame.type && out[taken].data == frame.data,
              "the stream buffer's reader takes the Events the inbox assembles");
        ++taken;
    }
    check(taken == out.size(), "both readers take as many Events");
    check((status == framework::FrameStatus::Broken) == (end == Assembly::broken),
          "both readers find the same broken head");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    appPipe = makePipe();
    korvaPipe = makePipe();
    // The engine's diagnostics would flood the fuzzer's output; its own reports keep their stream.
    stderr = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::span<const uint8_t> stream(data + 1, size - 1);
    Assembly end;
    std::vector<Assembled> expected = assembleAtOnce(stream, end);

    session = SessionTable{};
    sessionAbandon();
    links = EngineLinks{};
    links.korva.fd = korvaPipe.write;
    ControlHeader attach;
    attach.tag = TAG_APP_ATTACH;
    uint8_t port[2] = {0x31, 0x17};
    check(newClbAppAttach(dup(appPipe.write), attach, port, 2) == 1 && links.apps[0].fd >= 0,
          "the application attached");
    Mirror mirror;
    follow(mirror, drain(appPipe.read));
    checkTable(mirror);

    Inbox in(Framing::event);
    std::size_t at = 0, served = 0;
    bool quit = false;
    while (!quit && at < stream.size() && in.state == Assembly::partial) {
        std::size_t n = std::min(piece, stream.size() - at);
        std::size_t used = inboxFeed(in, stream.subspan(at, n));
        check(used <= n, "took more than it was given");
        at += used;
        if (in.state != Assembly::whole) continue;
        EventPtr event = takeInboxEvent(in);
        check(event->length >= 0 && event->length <= kMaxPayload, "Event length in range");
        check(served < expected.size() && expected[served].type == event->type &&
                  expected[served].data == getData(*event),
              "pieces give the Events of the whole stream");
        ++served;
        KorvaAction action = serveKorvaEvent(*event);
        check(action != KorvaAction::channelFailed, "the channel was writable");
        std::vector<uint8_t> echoed = drain(korvaPipe.read);
        check(echoed == (event->type == framework::kEchoEvent ? packEvent(*event)
                                                              : std::vector<uint8_t>{}),
              "an echo comes back unchanged, nothing else does");
        follow(mirror, drain(appPipe.read));
        checkTable(mirror);
        quit = action == KorvaAction::quit;
    }
    if (!quit) {
        check(served == expected.size(), "as many Events as the whole stream holds");
        check(in.state == end, "the stream ends the same way in pieces");
    }

    if (links.apps[0].fd >= 0) appClbAppDettach(0, attach, nullptr, 0);
    drain(appPipe.read);
    links.korva = KorvaLink{};
    return 0;
}
