// Session registry client: the registry host from ZEF_PATH/servers.cfg and the one-message
// exchanges with the registry on TCP port 4998.
#pragma once

#include <netinet/in.h>

#include <cstdint>

constexpr uint16_t kRegistryPort = 4998;

extern char server_name[52];  // registry host name as read from the configuration
extern uint32_t server_id;    // its IPv4 address (network order); 0 when there is none
extern sockaddr_in serv_addr;
extern int serv_socket;  // connection of the current exchange, -1 between exchanges

// Reads the registry host from the first line of ZEF_PATH/servers.cfg and resolves it: its
// address, or 0 when no registry is configured or the name does not resolve.
uint32_t serverInit();
// Connects to the registry at address and writes one request: 1, leaving the connection open in
// serv_socket; -1 when no connection was made within kPeerDeadline.
int sendServerMessage(uint32_t address, int16_t tag, const void* payload, int length);
// sendServerMessage to the configured registry; -1 without a connection when there is none.
int serverSendMsg(int tag, const void* payload, int length);
// Add or delete this user at the registry; the connection is closed right after the request.
void serverAdd();
void serverDel();
// Asks the registry for its users and hands its reply to zefRegistryReplyHandle; waits until the
// registry has answered or closed, at most kPeerDeadline for the connection and as long again for
// the reply.
void zefServerUsers();
// Reads one message from serv_socket and hands it to zefRegistryReplyHandle; a reply that is
// broken or not complete within kPeerDeadline is dropped.
void readServerMsg();
