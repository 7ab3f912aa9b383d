// Placeholder for calls: recognised commands that answer a rejection until the
// subsystem replaces this file with its bodies (see shell/commands.h).
#include "shell/commands.h"

namespace tavrix {

void manage_livekit_state(AppBuilder&) {}

Result<DesktopActionResult> desktop_livekit_join(App&, DesktopLiveKitJoinPayload) { return make_error(not_yet_available("desktop_livekit_join")); }

Result<DesktopActionResult> desktop_livekit_leave(App&) { return make_error(not_yet_available("desktop_livekit_leave")); }

Result<DesktopActionResult> desktop_livekit_set_muted(App&, bool) { return make_error(not_yet_available("desktop_livekit_set_muted")); }

}  // namespace tavrix
