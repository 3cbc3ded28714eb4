// Fuzz harness: a sequence of messages from the engine handled by the session-manager interface,
// checked message by message against what each message may change.
//
// Input: messages of the form [tag] [n] [n payload bytes], the last one cut short by the end of
// the input. Each payload lies in a heap buffer of exactly its length, so that a read past it is
// caught. The member and invitation callbacks stay unregistered: each call would look up a host
// name, which no harness may wait for; the mirror they report from is checked instead.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/session.h"
#include "tests/fuzz/support.h"

namespace {

struct Expected {
    std::array<std::array<uint8_t, kMemberRecordSize>, kMaxMembers> members{};
    std::array<int32_t, kMaxMembers> active{};
    int32_t localHandle = 0;
};

std::vector<Call> calls;

FILE* quiet = nullptr;  // the library's reports go here while it runs

[[noreturn]] void broken(const char* what, uint8_t tag) {
    std::fprintf(stderr, "session_messages: %s (tag %d)\n", what, tag);
    std::abort();
}

int32_t handleIn(const uint8_t* p, int length) {
    return length >= 4 ? int32_t(get32(p)) : INT32_MIN;
}

// The effect a message may have on the mirror and the local handle, and its data callback.
std::vector<Call> apply(Expected& e, uint8_t tag, const uint8_t* p, int length) {
    switch (tag) {
        case TAG_ADD_MEMBER:
            if (length >= int(kMemberRecordSize) && p[0] < kMaxMembers) {
                e.members[p[0]] = packMember(unpackMember(
                    std::span<const uint8_t, kMemberRecordSize>(p, kMemberRecordSize)));
                e.active[p[0]] = 1;
            }
            return {};
        case TAG_DELETE_MEMBER: {
            int32_t h = handleIn(p, length);
            if (h >= 0 && h < kMaxMembers) e.active[h] = 0;
            return {};
        }
        case TAG_LOCAL_MEMBER: {
            int32_t h = handleIn(p, length);
            if (h >= -1 && h < kMaxMembers) e.localHandle = h;
            return {};
        }
        case TAG_APP_START_NOTICE:
        case TAG_SERVER_USERS_REPLY:
            return {{tag, p, length}};
        default:
            return {};
    }
}

void check(const Expected& e, uint8_t tag) {
    if (localHandle < -1 || localHandle >= kMaxMembers) broken("local handle out of range", tag);
    if (localHandle != e.localHandle) broken("local handle changed wrongly", tag);
    for (int h = 0; h < kMaxMembers; ++h) {
        if (memberActive[h] != 0 && memberActive[h] != 1) broken("active flag not 0 or 1", tag);
        if (memberActive[h] != e.active[h]) broken("active flag changed wrongly", tag);
        if (packMember(member[h]) != e.members[h]) broken("member record changed wrongly", tag);
        if (memberActive[h] && member[h].handle != h) broken("member in another's slot", tag);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet = std::fopen("/dev/null", "w");
    for (int16_t type : {TAG_APP_START_NOTICE, TAG_SERVER_USERS_REPLY})
        zefSessionAddCallback(type, SessionDataNotice([type](const uint8_t* data, int length) {
                                  calls.push_back({type, data, length});
                              }));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    member = {};
    memberActive = {};
    localHandle = 0;
    Expected e;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t tag = data[at];
        std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
        std::unique_ptr<uint8_t[]> payload;
        if (n > 0) {
            payload = std::make_unique<uint8_t[]>(n);
            std::memcpy(payload.get(), data + at + 2, n);
        }
        at += 2 + n;

        std::vector<Call> expectedCalls = apply(e, tag, payload.get(), int(n));
        calls.clear();
        FILE* err = stderr;
        stderr = quiet;
        zefEngineMessageHandle(tag, payload.get(), int(n));
        stderr = err;

        if (calls != expectedCalls) broken("callbacks not as the message asks", tag);
        check(e, tag);
    }
    return 0;
}
