// A media tool attached through the client library to a stand-in engine on one host of a Lan,
// for tests of the library between hosts.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "lib/application.h"
#include "tests/harness.h"

namespace harness {

// The set a tool's select loop gets once one of its sockets is readable (empty after 5 s).
inline fd_set readySet(ZefApp* app) {
    fd_set set;
    int top = zefAppGetFD(app, set);
    timeval wait{5, 0};
    if (select(top + 1, &set, nullptr, nullptr, &wait) <= 0) FD_ZERO(&set);
    return set;
}

// Each control message is handled as soon as it is sent, as the tool's receive loop would.
class ToolOnHost {
  public:
    ToolOnHost(const std::string& ns, uint16_t port) {
        InNamespace in(ns);
        engine_.emplace();
        app = zefAppAttach(port);
        if (!app) throw std::runtime_error("attach failed");
        if (!engine_->accept()) throw std::runtime_error("the engine saw no attach");
    }
    ~ToolOnHost() {
        if (app) zefAppDettach(app);
    }
    ToolOnHost(const ToolOnHost&) = delete;

    void add(int handle, uint32_t address) {
        engine_->addMember(uint8_t(handle), address);
        handleOne();
    }
    void remove(int handle) {
        engine_->deleteMember(handle);
        handleOne();
    }

    ZefApp* app = nullptr;

  protected:
    void handleOne() {
        if (!readable(app->engineSocket, 5s)) throw std::runtime_error("no control message");
        if (zefAppProcessIncoming(app, readySet(app)) != 1)
            throw std::runtime_error("control message not handled");
    }
    std::optional<FakeEngine> engine_;
};

}  // namespace harness
