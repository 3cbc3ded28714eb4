// Handling of the framework's Events: session events become session callbacks.
#pragma once

constexpr unsigned char KORVA_NEW_SESSION = 0x3C;
constexpr unsigned char KORVA_NEW_PART = 0x3D;
constexpr unsigned char KORVA_QUIT = 0x3E;
constexpr unsigned char KORVA_DELETE_PART = 0x3F;

// Reads and handles one Event; a channel that cannot be read ends the engine.
void handleKorvaMsg(int socket);
void sendKorvaTag(int socket, int tag);
