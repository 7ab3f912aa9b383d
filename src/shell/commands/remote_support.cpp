// Placeholder for remote support: recognised commands that answer a rejection until the
// subsystem replaces this file with its bodies (see shell/commands.h).
#include "shell/commands.h"

namespace tavrix {

Result<RustDeskSupportSession> launch_rustdesk_support(App&, std::string, std::optional<std::string>) { return make_error(not_yet_available("launch_rustdesk_support")); }

}  // namespace tavrix
