// Placeholder for the voice recorder: recognised commands that answer a rejection until the
// subsystem replaces this file with its bodies (see shell/commands.h).
#include "shell/commands.h"

namespace tavrix {

void manage_voice_recorder_state(AppBuilder&) {}

Result<DesktopAudioOutputPath> create_desktop_audio_output_path(App&) { return make_error(not_yet_available("create_desktop_audio_output_path")); }

Result<void> desktop_voice_start_recording(App&, DesktopVoiceRecordingConfig) { return make_error(not_yet_available("desktop_voice_start_recording")); }

Result<DesktopVoiceStatus> desktop_voice_status(App&) { return make_error(not_yet_available("desktop_voice_status")); }

Result<DesktopVoiceRecordingResult> desktop_voice_stop_recording(App&) { return make_error(not_yet_available("desktop_voice_stop_recording")); }

}  // namespace tavrix
