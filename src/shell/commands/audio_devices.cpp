// Placeholder for audio devices, diagnostics and permissions: recognised commands that answer a rejection until the
// subsystem replaces this file with its bodies (see shell/commands.h).
#include "shell/commands.h"

namespace tavrix {

Result<DesktopVoiceDeviceList> desktop_voice_devices() { return make_error(not_yet_available("desktop_voice_devices")); }

Result<DesktopAudioDiagnostics> desktop_audio_diagnostics() { return make_error(not_yet_available("desktop_audio_diagnostics")); }

Result<DesktopMicrophonePermission> desktop_voice_check_permission() { return make_error(not_yet_available("desktop_voice_check_permission")); }

Result<DesktopLiveKitAudioDevices> desktop_livekit_audio_devices() { return make_error(not_yet_available("desktop_livekit_audio_devices")); }

Result<bool> request_microphone_permission(App&, Window&) { return make_error(not_yet_available("request_microphone_permission")); }

void request_windows_microphone_access() {}

}  // namespace tavrix
