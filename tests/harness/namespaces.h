// Network namespaces: running inside one, hosts on a bridged LAN, a host's UDP counter.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/harness/fd.h"

namespace harness {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

inline uint32_t ipv4(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Runs the calling thread inside another network namespace while it lives; sockets made and
// processes started meanwhile belong to that namespace and stay there.
class InNamespace {
  public:
    explicit InNamespace(const std::string& name) {
        Fd target(open(("/run/netns/" + name).c_str(), O_RDONLY));
        if (!target) fail("open namespace " + name);
        enter(target.get());
    }
    // The namespace of a descriptor of /proc/PID/ns/net.
    explicit InNamespace(int namespaceFd) { enter(namespaceFd); }
    ~InNamespace() { setns(home_.get(), CLONE_NEWNET); }
    InNamespace(const InNamespace&) = delete;

  private:
    void enter(int target) {
        home_.reset(open("/proc/thread-self/ns/net", O_RDONLY));
        if (setns(target, CLONE_NEWNET) != 0) fail("setns");
    }
    Fd home_;
};

// Hosts on one Ethernet segment: a bridge in the caller's namespace and a namespace per host,
// each joined to the bridge by a veth pair, with address 10.30.0.<k+1>/24 on its eth0 and a
// default route there (so that the host has a primary address and can join multicast groups).
class Lan {
  public:
    explicit Lan(int hosts) {
        removeAbandoned();
        prefix_ = "rq" + std::to_string(getpid()) + "x" + std::to_string(counter()++);
        run("ip link add " + prefix_ + "br type bridge && ip link set " + prefix_ + "br up");
        for (int k = 0; k < hosts; ++k) {
            std::string ns = prefix_ + "h" + std::to_string(k);
            std::string veth = prefix_ + "v" + std::to_string(k);
            run("ip netns add " + ns);
            names_.push_back(ns);
            run("ip link add " + veth + " type veth peer name eth0 netns " + ns);
            run("ip link set " + veth + " master " + prefix_ + "br && ip link set " + veth + " up");
            run("ip -n " + ns + " link set lo up && ip -n " + ns + " link set eth0 up");
            run("ip -n " + ns + " addr add " + dotted(k) + "/24 dev eth0");
            run("ip -n " + ns + " route add default dev eth0");
        }
    }
    ~Lan() {
        for (const auto& ns : names_) std::system(("ip netns del " + ns + " 2>/dev/null").c_str());
        std::system(("ip link del " + prefix_ + "br 2>/dev/null").c_str());
    }
    Lan(const Lan&) = delete;

    const std::string& ns(int k) const { return names_.at(std::size_t(k)); }
    static std::string dotted(int k) { return "10.30.0." + std::to_string(k + 1); }
    static uint32_t address(int k) { return ipv4(dotted(k).c_str()); }

  private:
    // Hosts and bridges left behind by a test process that was killed before it could remove
    // them (a timeout): their names carry the process id.
    static void removeAbandoned() {
        std::error_code ec;
        for (auto& e : fs::directory_iterator("/run/netns", ec)) {
            std::string name = e.path().filename();
            std::size_t x = name.find('x');
            if (name.rfind("rq", 0) != 0 || x == std::string::npos || x == 2 ||
                name.find_first_not_of("0123456789", 2) != x)
                continue;
            std::string pid = name.substr(2, x - 2);
            if (fs::exists("/proc/" + pid)) continue;
            std::system(("ip netns del " + name + " 2>/dev/null").c_str());
            std::system(
                ("ip link del " + name.substr(0, name.rfind('h')) + "br 2>/dev/null").c_str());
        }
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string prefix_;
    std::vector<std::string> names_;
};

// UDP datagrams sent so far from a host: the OutDatagrams counter of its namespace. Counts what
// the library handed to the network, wherever it went.
inline long udpSent(const std::string& ns) {
    InNamespace in(ns);
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string line, names;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        if (names.empty()) {
            names = line;
            continue;
        }
        std::istringstream n(names), v(line);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "OutDatagrams") return std::stol(value);
    }
    throw std::runtime_error("no Udp OutDatagrams counter");
}

}  // namespace harness
