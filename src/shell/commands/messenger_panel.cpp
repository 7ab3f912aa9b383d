// Placeholder for the messenger info panel: recognised commands that answer a rejection until the
// subsystem replaces this file with its bodies (see shell/commands.h).
#include "shell/commands.h"

namespace tavrix {

void manage_messenger_info_state(AppBuilder&) {}

Result<bool> set_messenger_info_expanded(App&, Window&, bool) { return make_error(not_yet_available("set_messenger_info_expanded")); }

}  // namespace tavrix
