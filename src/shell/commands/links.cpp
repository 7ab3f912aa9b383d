// Placeholder for links and notifications: recognised commands that answer a rejection until the
// subsystem replaces this file with its bodies (see shell/commands.h).
#include "shell/commands.h"

namespace tavrix {

Result<void> minimize_to_tray(Window&) { return make_error(not_yet_available("minimize_to_tray")); }

Result<void> show_desktop_push(App&, DesktopPushPayload) { return make_error(not_yet_available("show_desktop_push")); }

Result<void> open_desktop_link(App&, std::optional<std::string>) { return make_error(not_yet_available("open_desktop_link")); }

Result<void> open_external_url(App&, std::string) { return make_error(not_yet_available("open_external_url")); }

}  // namespace tavrix
