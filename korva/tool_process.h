// Finding the audio tool among the engine's children in /proc, for the watch on it.
#pragma once

#include <sys/types.h>

#include <optional>

#include "korva/tool_watch.h"

namespace korva {

// The audio tool as a look finds it now: the one seen before when that process is still the
// tool, else (none seen yet) the first running child of engine named RQaudio; none when there
// is no such process.
std::optional<ToolWatch::Seen> findTool(pid_t engine, const std::optional<ToolWatch::Seen>& seen);

}  // namespace korva
