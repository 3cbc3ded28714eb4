// Handling of the framework's Events: session events become session callbacks.
#pragma once

#include "engine/Event.h"
#include "engine/session_event.h"

// What the engine is to do after an Event from the framework: go on, shut down (KORVA_QUIT), or
// end because the channel cannot be written.
enum class KorvaAction { carryOn, quit, channelFailed };

// Acts on one Event by its first data byte; a refused event is reported and changes nothing.
// Never ends the process: KORVA_QUIT comes back as KorvaAction::quit.
KorvaAction handleKorvaEvent(const Event& event);
// Reads (blocking) and handles one Event; a channel that cannot be read, and KORVA_QUIT, end the
// engine.
void handleKorvaMsg(int socket);
void sendKorvaTag(int socket, int tag);
