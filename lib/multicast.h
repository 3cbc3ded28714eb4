// UDP multicast: the session's group "225.0.0.<session id>", joining it on the data socket and
// leaving it.
#pragma once

#include <netinet/in.h>

#include <atomic>

// Non-zero: sends to all other members go to the session's group instead of one copy per member.
// Written only at start-up, before any sending thread exists.
extern std::atomic<int> multicast;
// Trace switch for the group set-up.
extern int debug;

struct McastGroup {
    char address[1024] = {};  // dotted-decimal text of the group
    int port = 0;
    bool joined = false;  // a membership of address is held
};
extern McastGroup mcast;

// Prepares the data socket and joins the group of sessionId at port, filling groupAddr; leaves
// the group joined before, if any. Ends the process (status -1) when the socket cannot share its
// port or the group cannot be joined.
void initMulticast(int socket, int sessionId, int port, sockaddr_in& groupAddr);
// Leaves the current group; ends the process (status -1) when that fails.
void closeMulticast(int socket);

void map_mcast_address(McastGroup& group, int sessionId);
void reusePort(int socket);
void setTTLvalue(int socket, int ttl);
void setLoopback(int socket, int loop);
void joinGroup(int socket, McastGroup& group);
void leaveGroup(int socket, McastGroup& group);
void checkMulticast(int socket);
