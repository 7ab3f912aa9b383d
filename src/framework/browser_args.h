#pragma once
// The switches of the whole web-view runtime, from the windows' configured browser arguments.
#include <string>
#include <vector>

#include "config/app_config.h"

namespace tavrix {

// Every window's additional browser arguments, split at spaces, in window order. One change of
// the framework's own: where the arguments switch the audio service's sandbox off
// (AudioServiceSandbox among the disabled features), the service also runs in the browser
// process (AudioServiceOutOfProcess disabled too): a process of its own without a sandbox would
// isolate only its crashes, for some 10 MiB. The web engine reads only the last
// --disable-features switch, so the feature joins the existing list.
std::vector<std::string> web_engine_arguments(const AppConfig& config);

}  // namespace tavrix
