#pragma once
// The switches of the whole web-view runtime, from the windows' configured browser arguments.
#include <string>
#include <vector>

#include "config/app_config.h"

namespace tavrix {

// Every window's additional browser arguments, split at spaces, in window order, and nothing
// else: the configuration's switches replace the engine's defaults (the audio service, for one,
// keeps its own process, so that its crash ends neither the client nor its pages).
std::vector<std::string> web_engine_arguments(const AppConfig& config);

// What the engine is started with: the framework's own switches, then the configured ones above,
// unchanged. The framework's own: every site in a renderer of its own, so that a foreign frame in
// a server page can neither freeze that page (a script that never yields) nor take it down with
// its memory.
std::vector<std::string> web_engine_switches(const AppConfig& config);

}  // namespace tavrix
