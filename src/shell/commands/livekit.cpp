// Calls over the media subsystem (src/media/call_session.h): the managed call state and the
// three call commands, on the PulseAudio host and the application's async runtime.
#include "base/runtime.h"
#include "media/audio/pulse_host.h"
#include "media/call_session.h"
#include "media/voice_recorder.h"
#include "shell/commands.h"

namespace tavrix {
namespace {

// Looks up a managed state of type T; on a miss, the error names `field`, so the failure points at
// which piece of state is absent.
template <class T>
Result<T*> managed(App& app, const char* field) {
  if (auto* state = app.state<T>()) return state;
  return make_error(std::string("state not managed for field `") + field + "` on command");
}

}  // namespace

void manage_livekit_state(AppBuilder& builder) { builder.manage<DesktopLiveKitState>(); }

// Join needs three managed states, checked in the order call state, recorder state, runtime; the
// first missing one ends the call with its error before any audio host is created.
Result<DesktopActionResult> desktop_livekit_join(App& app, DesktopLiveKitJoinPayload payload) {
  auto state = managed<DesktopLiveKitState>(app, "state");
  if (!state) return make_error(state.error());
  auto voice = managed<DesktopVoiceRecorderState>(app, "voiceState");
  if (!voice) return make_error(voice.error());
  auto runtime = managed<Runtime>(app, "runtime");
  if (!runtime) return make_error(runtime.error());
  // A fresh PulseHost for each join; the recorder state is passed alongside the call state.
  audio::PulseHost host;
  return desktop_livekit_join(host, **runtime, **state, **voice, payload);
}

// Leave and mute need only the call state.
Result<DesktopActionResult> desktop_livekit_leave(App& app) {
  auto state = managed<DesktopLiveKitState>(app, "state");
  if (!state) return make_error(state.error());
  return desktop_livekit_leave(**state);
}

Result<DesktopActionResult> desktop_livekit_set_muted(App& app, bool muted) {
  auto state = managed<DesktopLiveKitState>(app, "state");
  if (!state) return make_error(state.error());
  return desktop_livekit_set_muted(**state, muted);
}

}  // namespace tavrix
