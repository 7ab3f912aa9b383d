// Placeholder for updates: recognised commands that answer a rejection until the
// subsystem replaces this file with its bodies (see shell/commands.h).
#include "shell/commands.h"

namespace tavrix {

// Without bodies every plugin command answers "Command … not found".
void configure_updater_plugin(UpdaterPlugin&) {}

Result<std::optional<DesktopUpdateInfo>> desktop_check_for_update(App&) { return make_error(not_yet_available("desktop_check_for_update")); }

Result<void> desktop_install_update(App&, std::string) { return make_error(not_yet_available("desktop_install_update")); }

}  // namespace tavrix
