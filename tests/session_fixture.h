// Shared pieces of the session-manager tests: a fresh manager in a private network namespace, the
// manager's receive loop, a registry stand-in on port 4998, and a private /etc/hosts.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lib/common.h"
#include "lib/host.h"
#include "lib/server.h"
#include "lib/session.h"
#include "tests/exit_guard.h"
#include "tests/harness.h"

namespace session_test {

using namespace harness;

// The whole state of the interface back to that of a process that has not used it yet.
inline void resetManager() {
    if (managerData.socket > 0) close(managerData.socket);
    managerData = {};
    member = {};
    memberActive = {};
    localHandle = 0;
    first = true;
    server = false;
    server_id = 0;
    server_name[0] = '\0';
    serv_socket = -1;
}

// A test of its own network namespace with a fresh manager whose installation directory exists
// and holds no servers.cfg.
class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        enterFreshNetns();
        resetManager();
        setenv("ZEF_PATH", zefPath.path.c_str(), 1);
    }
    void TearDown() override {
        resetManager();
        signal(SIGCHLD, SIG_DFL);  // a deleted member makes the manager ignore it
    }

    void writeConfig(const std::string& text) {
        std::ofstream(zefPath.path / "servers.cfg", std::ios::binary) << text;
    }

    TempDir zefPath;
};

// Registers a callback for each of the nine types; each call adds one line to seen:
// "13 alice@localhost" for a user at a host, "20 hello" for data.
inline void recordEveryCallback(std::vector<std::string>& seen) {
    for (int16_t type : {13, 14, 15, 17, 18, 21, 22})
        zefSessionAddCallback(type, [&seen, type](const UserHostRecord& r) {
            seen.push_back(std::to_string(type) + " " + std::string(nameIn(r.userName)) + "@" +
                           std::string(nameIn(r.hostName)));
        });
    for (int16_t type : {20, 103})
        zefSessionAddCallback(type, [&seen, type](const uint8_t* data, int length) {
            seen.push_back(std::to_string(type) + " " +
                           std::string(reinterpret_cast<const char*>(data), std::size_t(length)));
        });
}

// Handles the next message from the engine; false when none arrives within timeout.
inline bool serveOne(std::chrono::milliseconds timeout = 20s) {
    fd_set set;
    int top = zefSessionGetFD(set);
    timeval wait{long(timeout.count() / 1000), long(timeout.count() % 1000) * 1000};
    if (select(top + 1, &set, nullptr, nullptr, &wait) <= 0) return false;
    zefProcessIncoming(set);
    return true;
}

// Takes the manager's connection at the stand-in engine; true when it began with the attach.
inline bool acceptManager(FakeEngine& engine) {
    engine.accept();  // true only for an application's attach
    const auto& first = engine.attachMessage();
    return first && first->header.tag == TAG_MANAGER_ATTACH && first->header.length == 0;
}

// Nothing arrives on fd within quiet.
inline bool silent(int fd, std::chrono::milliseconds quiet = 200ms) {
    return !readable(fd, quiet);
}

// The header fields every client request carries.
inline void expectClientSender(const ControlHeader& h) {
    EXPECT_EQ(nameIn(h.sender.userName), loginName().substr(0, kHeaderNameSize - 1));
    EXPECT_EQ(h.sender.hostAddress, ownHostAddress());
}

// Stand-in for the registry server: listens on port 4998 of every address and takes one
// control message from each connection.
class RegistryStandIn {
  public:
    RegistryStandIn() {
        listen_.reset(socket(AF_INET, SOCK_STREAM, 0));
        int on = 1;
        setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = ipv4Address(htonl(INADDR_ANY), kRegistryPort);
        if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind 4998");
        ::listen(listen_.get(), 4);
    }

    // Accepts the next connection and reads its message; nullopt when none came.
    std::optional<Message> take(std::chrono::milliseconds timeout = 20s) {
        if (!readable(listen_.get(), timeout)) return std::nullopt;
        conn_.reset(::accept(listen_.get(), nullptr, nullptr));
        Message m;
        if (!readable(conn_.get(), timeout) ||
            readControlMessage(conn_.get(), m.header, m.payload) != 1)
            return std::nullopt;
        return m;
    }

    // Writes raw bytes on the current connection.
    void write(const std::vector<uint8_t>& bytes) {
        writeAll(conn_.get(), bytes.data(), int(bytes.size()));
    }
    void reply(uint8_t tag, const std::vector<uint8_t>& payload) {
        ControlHeader h;
        h.tag = tag;
        sendControlMessage(conn_.get(), h, payload.data(), int(payload.size()));
    }
    void close() { conn_.reset(); }

    // True when the client closed the current connection within timeout.
    bool closedByClient(std::chrono::milliseconds timeout = 20s) {
        if (!readable(conn_.get(), timeout)) return false;
        char c;
        return recv(conn_.get(), &c, 1, MSG_PEEK) == 0;
    }

    // True when no connection comes within quiet.
    bool idle(std::chrono::milliseconds quiet = 200ms) { return silent(listen_.get(), quiet); }

  private:
    Fd listen_, conn_;
};

// Gives the calling process a private /etc/hosts holding localhost and the given lines, in a
// mount namespace of its own so that nothing outside the test sees it.
inline void useHostsFile(const std::string& lines) {
    if (unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
    umount2("/etc/hosts", MNT_DETACH);  // the file of an earlier call, if any, is gone
    // The bind mount keeps the file once its directory is gone.
    TempDir dir;
    fs::path file = dir.path / "hosts";
    std::ofstream(file) << "127.0.0.1 localhost\n" << lines;
    if (mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) fail("bind hosts");
}

// Runs body while the process cannot make a single new descriptor, and returns its result.
inline int withoutDescriptors(const std::function<int()>& body) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    int lowestFree = dup(0);
    close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = rlim_t(lowestFree);
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) throw std::runtime_error("setrlimit");
    int result = body();
    setrlimit(RLIMIT_NOFILE, &saved);
    return result;
}

}  // namespace session_test
