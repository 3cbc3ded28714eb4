// Fuzz harness: the registry's reply to a user list request, as the session-manager interface
// handles it. Whatever the registry sends, the member mirror and the local handle stay as they
// were, no callback but the user list's runs, and that one runs only for the user list reply,
// with the payload as received. Any other reply is reported on one line.
//
// Input: [tag] [payload...]. The payload lies in a heap buffer of exactly its length.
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

std::vector<Call> calls;

[[noreturn]] void broken(const char* what, uint8_t tag) {
    std::fprintf(stderr, "registry_reply: %s (tag %d)\n", what, tag);
    std::abort();
}

// A manager in a session: members 0, 2 and 19, itself member 2.
void setMirror() {
    member = {};
    memberActive = {};
    for (int h : {0, 2, 19}) {
        member[h].handle = uint8_t(h);
        setName(member[h].userName, "member" + std::to_string(h));
        member[h].hostAddress = 0x0100000A + uint32_t(h << 24);
        memberActive[h] = 1;
    }
    localHandle = 2;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (int16_t type : {TAG_APP_START_NOTICE, TAG_SERVER_USERS_REPLY})
        zefSessionAddCallback(type, SessionDataNotice([type](const uint8_t* data, int length) {
                                  calls.push_back({type, data, length});
                              }));
    // A member or invitation callback must never run for a registry reply.
    for (int16_t type : {13, 14, 15, 17, 18, 21, 22})
        zefSessionAddCallback(type, SessionUserNotice([type](const UserHostRecord&) {
                                  broken("member or invitation callback called", uint8_t(type));
                              }));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t tag = data[0];
    const std::size_t n = size - 1;
    std::unique_ptr<uint8_t[]> payload;
    if (n > 0) {
        payload = std::make_unique<uint8_t[]>(n);
        std::memcpy(payload.get(), data + 1, n);
    }
    setMirror();
    const auto memberBefore = member;
    const auto activeBefore = memberActive;
    calls.clear();

    // The report is caught to be checked.
    char* text = nullptr;
    std::size_t textSize = 0;
    FILE* caught = open_memstream(&text, &textSize);
    FILE* err = stderr;
    stderr = caught;
    zefRegistryReplyHandle(tag, payload.get(), int(n));
    stderr = err;
    std::fclose(caught);
    const std::string report(text, textSize);
    std::free(text);

    if (std::memcmp(&member, &memberBefore, sizeof member) != 0) broken("mirror changed", tag);
    if (memberActive != activeBefore) broken("active flags changed", tag);
    if (localHandle != 2) broken("local handle changed", tag);
    if (tag == TAG_SERVER_USERS_REPLY) {
        if (calls != std::vector<Call>{{TAG_SERVER_USERS_REPLY, payload.get(), int(n)}})
            broken("user list not handed over as received", tag);
        if (!report.empty()) broken("user list reported", tag);
    } else {
        if (!calls.empty()) broken("callback called", tag);
        if (report.rfind("Manager: ", 0) != 0 || report.find('\n') != report.size() - 1)
            broken("not reported on one line", tag);
    }
    return 0;
}
