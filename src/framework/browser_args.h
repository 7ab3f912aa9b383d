#pragma once
// The switches of the whole web-view runtime, from the windows' configured browser arguments.
#include <string>
#include <vector>

#include "config/app_config.h"

namespace tavrix {

// Every window's additional browser arguments, split at spaces, in window order, and nothing
// else: the configuration's switches replace the engine's defaults, and the framework adds none
// of its own (the audio service, for one, keeps its own process, so that its crash ends neither
// the client nor its pages).
std::vector<std::string> web_engine_arguments(const AppConfig& config);

}  // namespace tavrix
