// korva: a stand-in for the collaboration framework on one host. It starts the engine from the
// installation directory, takes its registration and sends it session Events typed on standard
// input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/host.h"
#include "lib/wire.h"

namespace {

constexpr int32_t kSessionEvent = 1;  // type used for session Events; the engine ignores it
constexpr int32_t kEchoEvent = 51;
constexpr int32_t kAid = 1, kSid = 1, kAt = 1;

const char* kUsage =
    "usage: korva [--help]\n"
    "\n"
    "Starts $ZEF_PATH/engine as the framework would, waits for its registration and opens a\n"
    "session in which this host is member 1 (the initiator). Then reads commands, one per line,\n"
    "from standard input:\n"
    "  join ADDRESS        a participant at IPv4 ADDRESS joins the session\n"
    "  leave ADDRESS       every member at ADDRESS leaves the session\n"
    "  session N ADDRESS   a new session: this host is member N, ADDRESS the initiator\n"
    "  echo TEXT           sends an echo Event and waits for the engine to return it\n"
    "  quit                ends the engine and korva\n"
    "The end of standard input acts as quit.\n";

bool sendEvent(int fd, int32_t type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b(8);
    put32(&b[0], uint32_t(type));
    put32(&b[4], uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return writeFully(fd, b.data(), b.size()) == 1;
}

// Reads one Event; false when the engine closed the channel or sent nonsense.
bool readEvent(int fd, int32_t& type, std::vector<uint8_t>& data) {
    uint8_t head[8];
    if (readFully(fd, head, sizeof head) != 1) return false;
    type = int32_t(get32(head));
    int32_t length = int32_t(get32(head + 4));
    if (length < 0 || length > kMaxPayload) return false;
    data.resize(std::size_t(length));
    return length == 0 || readFully(fd, data.data(), data.size()) == 1;
}

bool parseAddress(const std::string& text, uint32_t& address) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    address = a.s_addr;
    return true;
}

std::vector<uint8_t> withAddress(std::vector<uint8_t> bytes, uint32_t address) {
    const auto* a = reinterpret_cast<const uint8_t*>(&address);
    bytes.insert(bytes.end(), a, a + 4);
    return bytes;
}

int fail(const char* what) {
    std::fprintf(stderr, "korva: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const char* dir = std::getenv("ZEF_PATH");
    if (!dir) return fail("ZEF_PATH is not set: it must name the installation directory");
    std::string engine = std::string(dir) + "/engine";
    if (access(engine.c_str(), X_OK) != 0) return fail(("cannot run " + engine).c_str());

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail("cannot open a port for the engine");
    std::string port = std::to_string(ntohs(addr.sin_port));

    pid_t pid = fork();
    if (pid == 0) {
        close(listener);
        std::string aid = std::to_string(kAid), sid = std::to_string(kSid),
                    at = std::to_string(kAt);
        execl(engine.c_str(), engine.c_str(), aid.c_str(), sid.c_str(), at.c_str(), port.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait for the engine's connection, or for the engine to end without making one.
    int status = 0;
    pollfd p{listener, POLLIN, 0};
    for (int tenth = 0; poll(&p, 1, 100) <= 0; ++tenth) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "korva: the engine ended before registering (status %d)\n",
                         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            return 1;
        }
        if (tenth == 100) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return fail("the engine did not connect within 10 s");
        }
    }
    int channel = accept(listener, nullptr, nullptr);
    close(listener);
    uint8_t reg[12];
    if (readFully(channel, reg, sizeof reg) != 1 || int32_t(get32(reg)) != kAid ||
        int32_t(get32(reg + 4)) != kSid || int32_t(get32(reg + 8)) != kAt) {
        close(channel);  // the engine ends when its channel does
        waitpid(pid, nullptr, 0);
        return fail("the engine's registration is not AID, SID, AT");
    }
    uint32_t self = ownHostAddress();
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &self, dotted, sizeof dotted);
    std::printf("korva: engine %d registered; session opened with %s as member 1\n", int(pid),
                dotted);
    std::fflush(stdout);
    sendEvent(channel, kSessionEvent, withAddress({0x3C, 1}, self));

    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, arg;
        words >> command;
        uint32_t address = 0;
        if (command.empty()) continue;
        if (command == "quit") {
            quit = true;
        } else if ((command == "join" || command == "leave") && words >> arg &&
                   parseAddress(arg, address)) {
            sendEvent(channel, kSessionEvent,
                      withAddress({uint8_t(command == "join" ? 0x3D : 0x3F)}, address));
        } else if (int n = 0; command == "session" && words >> n >> arg && n >= 0 && n <= 255 &&
                              parseAddress(arg, address)) {
            sendEvent(channel, kSessionEvent, withAddress({0x3C, uint8_t(n)}, address));
        } else if (command == "echo") {
            std::getline(words >> std::ws, arg);
            sendEvent(channel, kEchoEvent, {arg.begin(), arg.end()});
            int32_t type = 0;
            std::vector<uint8_t> data;
            if (!readEvent(channel, type, data)) {
                std::fprintf(stderr, "korva: the engine closed the channel\n");
                break;
            }
            std::printf("korva: echo returned (%zu bytes)\n", data.size());
        } else {
            std::fprintf(stderr, "korva: not understood: %s\n", line.c_str());
            continue;
        }
        std::printf("korva: %s\n", line.c_str());
        std::fflush(stdout);
    }
    sendEvent(channel, kSessionEvent, {0x3E});
    waitpid(pid, &status, 0);
    std::printf("korva: engine ended with status %d\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
