// The voice recorder over the media subsystem (src/media): its managed state, the four commands,
// and the audio-recorder plugin's commands over the same recorder.
#include "framework/plugins.h"
#include "media/audio/pulse_host.h"
#include "media/permission.h"
#include "media/recordings_folder.h"
#include "media/voice_recorder.h"
#include "shell/args.h"
#include "shell/audio_recorder_plugin.h"
#include "shell/commands.h"

namespace tavrix {
namespace {

constexpr const char* kStateMissing = "state not managed for field `state` on command";

// Every recorder command goes through this lookup; a missing managed state yields the same fixed
// error text that livekit.cpp builds for its field `state`.
Result<DesktopVoiceRecorderState*> recorder_state(App& app) {
  if (auto* state = app.state<DesktopVoiceRecorderState>()) return state;
  return make_error(kStateMissing);
}

// Turns a command result into a plugin reply: errors reject with their text; a void success
// resolves with JSON null, any other success with the value written as JSON.
template <class T>
void answer(const Responder& r, const Result<T>& result) {
  if (!result) return r.reject(result.error());
  if constexpr (std::is_void_v<T>) {
    r.resolve_json(write_json(nullptr));
  } else {
    r.resolve_json(write_json(*result));
  }
}

}  // namespace

void manage_voice_recorder_state(AppBuilder& builder) { builder.manage<DesktopVoiceRecorderState>(); }

Result<DesktopAudioOutputPath> create_desktop_audio_output_path(App&) {
  return create_desktop_audio_output_path(local_app_data_folder());
}

Result<void> desktop_voice_start_recording(App& app, DesktopVoiceRecordingConfig config) {
  auto state = recorder_state(app);
  if (!state) return make_error(state.error());
  audio::PulseHost host;
  return desktop_voice_start_recording(host, **state, config, local_app_data_folder());
}

Result<DesktopVoiceStatus> desktop_voice_status(App& app) {
  auto state = recorder_state(app);
  if (!state) return make_error(state.error());
  return desktop_voice_status(**state);
}

Result<DesktopVoiceRecordingResult> desktop_voice_stop_recording(App& app) {
  auto state = recorder_state(app);
  if (!state) return make_error(state.error());
  return desktop_voice_stop_recording(**state);
}

}  // namespace tavrix

namespace tavrix {

// Routes the audio-recorder plugin's commands onto the same bodies as the page commands, so both
// share one recorder state. Returns false, without answering, for a command name it does not know;
// true once the responder has been answered.
bool audio_recorder_plugin_command(App& app, const std::string& command, InvokeRequest& request) {
  const Responder& r = request.responder;
  // request_permission only reports the current permission, exactly as check_permission does; it
  // asks for nothing.
  if (command == "check_permission" || command == "request_permission") {
    answer(r, desktop_voice_check_permission());
  } else if (command == "get_devices") {
    answer(r, desktop_voice_devices());
  } else if (command == "get_status") {
    answer(r, desktop_voice_status(app));
  } else if (command == "start_recording") {
    // The config is read from the request body under the key config; a read failure rejects before
    // the recorder is touched.
    auto config = read_payload_arg(request.body, command, "config", &read_desktop_voice_recording_config);
    if (!config) {
      r.reject(config.error());
    } else {
      answer(r, desktop_voice_start_recording(app, std::move(*config)));
    }
  } else if (command == "stop_recording") {
    answer(r, desktop_voice_stop_recording(app));
  } else if (command == "pause_recording" || command == "resume_recording") {
    // Pause and resume are always rejected with a fixed text.
    r.reject(kRecordingCannotPauseText);
  } else {
    return false;
  }
  return true;
}

}  // namespace tavrix
