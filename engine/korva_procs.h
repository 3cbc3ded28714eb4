// Handling of the framework's Events: session events become session callbacks.
#pragma once

#include "engine/Event.h"

// What the engine is to do after an Event from the framework: go on, shut down
// (framework::kQuitEngine), or end because the channel cannot be written.
enum class KorvaAction { carryOn, quit, channelFailed };

// Acts on one Event by its first data byte (framework::readSessionEvent); a refused event is
// reported and changes nothing. Never ends the process: a quit comes back as KorvaAction::quit.
KorvaAction handleKorvaEvent(const Event& event);
