// Placeholder for the call window: recognised commands that answer a rejection until the
// subsystem replaces this file with its bodies (see shell/commands.h).
#include "shell/commands.h"

namespace tavrix {

Result<void> open_call_window(App&, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>) { return make_error(not_yet_available("open_call_window")); }

Result<void> close_call_window(App&) { return make_error(not_yet_available("close_call_window")); }

Result<void> call_window_action(App&, std::string) { return make_error(not_yet_available("call_window_action")); }

}  // namespace tavrix
