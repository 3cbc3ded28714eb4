// Fuzz harness: a sequence of control messages from the engine handled by a media tool's ZefApp
// record, checked message by message against what each message may change.
//
// Input: messages of the form [tag] [sessionId] [n] [n payload bytes], the last one cut short
// by the end of the input. Each payload lies in a heap buffer of exactly its length, so that a
// read past it is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/application.h"
#include "lib/database.h"
#include "lib/multicast.h"

namespace {

// What the record should hold: the mirror, the count, the handle and the session.
struct Expected {
    std::array<std::array<uint8_t, kMemberRecordSize>, kMaxMembers> members{};
    std::array<int32_t, kMaxMembers> active{};
    int32_t numMembers = 0;
    int32_t localHandle = -1;
    int32_t sessionId = 0;
};

// The callbacks' calls during one message.
std::vector<std::string> calls;
const uint8_t* payloadStart = nullptr;

// The library's reports go here while it runs, so that millions of inputs do not flood the
// fuzzer's own output.
FILE* quiet = nullptr;

[[noreturn]] void broken(const char* what, uint8_t tag) {
    std::fprintf(stderr, "app_messages: %s (tag %d)\n", what, tag);
    std::abort();
}

void registerCallbacks(ZefApp* app) {
    auto note = [](std::string s) { calls.push_back(std::move(s)); };
    zefAppAddCallback(app, APP_CB_LOCAL_MEMBER, AppNotice([=] { note("local"); }));
    // Without a quit callback TAG_QUIT would end the process.
    zefAppAddCallback(app, APP_CB_QUIT, AppNotice([=] { note("quit"); }));
    zefAppAddCallback(app, APP_CB_ADD_MEMBER,
                      AppMemberNotice([=](int h) { note("add " + std::to_string(h)); }));
    zefAppAddCallback(app, APP_CB_DELETE_MEMBER,
                      AppMemberNotice([=](int h) { note("delete " + std::to_string(h)); }));
    zefAppAddCallback(
        app, APP_CB_PRIORITY_DATA,
        AppDataNotice([=](int16_t kind, uint8_t sender, const uint8_t* data, int length) {
            // The data must lie inside the payload, after the record's head.
            if (data != payloadStart + appdata::kData) broken("priority data misplaced", 52);
            note("priority " + std::to_string(kind) + " " + std::to_string(sender) + " " +
                 std::to_string(length));
        }));
}

int32_t handleIn(const uint8_t* p, int length) {
    return length >= 4 ? int32_t(get32(p)) : INT32_MIN;
}

// The effect a message may have, and the callback call it makes.
std::optional<std::string> apply(Expected& e, uint8_t sessionId, uint8_t tag, const uint8_t* p,
                                 int length) {
    switch (tag) {
        case TAG_ADD_MEMBER:
            if (length < int(kMemberRecordSize) || p[0] >= kMaxMembers) return std::nullopt;
            e.members[p[0]] = packMember(
                unpackMember(std::span<const uint8_t, kMemberRecordSize>(p, kMemberRecordSize)));
            e.active[p[0]] = 1;
            ++e.numMembers;
            return "add " + std::to_string(p[0]);
        case TAG_DELETE_MEMBER: {
            int32_t h = handleIn(p, length);
            if (h < 0 || h >= kMaxMembers) return std::nullopt;
            e.active[h] = 0;
            --e.numMembers;
            return "delete " + std::to_string(h);
        }
        case TAG_LOCAL_MEMBER: {
            int32_t h = handleIn(p, length);
            if (h < -1 || h >= kMaxMembers) return std::nullopt;
            e.localHandle = h;
            e.sessionId = sessionId;
            return "local";
        }
        case TAG_QUIT:
            return "quit";
        case TAG_PRIORITY_DATA:
            if (length < int(appdata::kOverhead)) return std::nullopt;
            return "priority " + std::to_string(int16_t(get16(p + appdata::kDataType))) + " " +
                   std::to_string(p[appdata::kSenderHandle]) + " " +
                   std::to_string(length - int(appdata::kOverhead));
        default:
            return std::nullopt;
    }
}

void check(const ZefApp* app, const Expected& e, uint8_t tag) {
    int32_t local = app->localHandle.load();
    if (local < -1 || local >= kMaxMembers) broken("local handle out of range", tag);
    if (local != e.localHandle) broken("local handle changed wrongly", tag);
    if (app->sessionId != e.sessionId) broken("session id changed wrongly", tag);
    if (app->numMembers != e.numMembers) broken("member count changed wrongly", tag);
    for (int h = 0; h < kMaxMembers; ++h) {
        int32_t a = app->active[h].load();
        if (a != 0 && a != 1) broken("active flag neither 0 nor 1", tag);
        if (a != e.active[h]) broken("active flag changed wrongly", tag);
        if (packMember(app->members[h]) != e.members[h]) broken("member record changed", tag);
        if (a && app->members[h].handle != h) broken("member held in another handle's slot", tag);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    multicast = 0;  // a group join needs a real socket and ends the process when it fails
    quiet = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* app = new ZefApp;
    // The recorder socket opened by TAG_DATABASE_START binds port + 2: here any free port.
    app->port = -2;
    registerCallbacks(app);
    Expected e;
    bool recorder = false;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t tag = data[at], sessionId = data[at + 1];
        std::size_t n = std::min<std::size_t>(data[at + 2], size - at - 3);
        std::unique_ptr<uint8_t[]> payload;
        if (n > 0) {
            payload = std::make_unique<uint8_t[]>(n);
            std::memcpy(payload.get(), data + at + 3, n);
        }
        at += 3 + n;
        payloadStart = payload.get();

        std::optional<std::string> call = apply(e, sessionId, tag, payload.get(), int(n));
        calls.clear();
        FILE* err = stderr;
        stderr = quiet;
        appProcessMessage(app, sessionId, tag, payload.get(), int(n));
        stderr = err;

        if (call ? calls != std::vector<std::string>{*call} : !calls.empty())
            broken("callbacks not as the message asks", tag);
        check(app, e, tag);
        if (tag == TAG_DATABASE_START) recorder = true;
        if (tag == TAG_DATABASE_START || tag == TAG_DATABASE_STOP) {
            if (database.load() != (tag == TAG_DATABASE_START)) broken("recorder switch", tag);
        }
    }
    if (recorder) dbClose();
    appQuit(app);  // both sockets are -1: nothing to close
    return 0;
}
