// Audio devices, diagnostics and permissions over the media subsystem (src/media), on the
// PulseAudio host.
#include "media/audio/pulse_host.h"
#include "media/devices.h"
#include "media/permission.h"
#include "shell/commands.h"

namespace tavrix {

Result<DesktopVoiceDeviceList> desktop_voice_devices() {
  audio::PulseHost host;
  return desktop_voice_devices(host);
}

Result<DesktopAudioDiagnostics> desktop_audio_diagnostics() {
  audio::PulseHost host;
  return desktop_audio_diagnostics(host);
}

Result<DesktopMicrophonePermission> desktop_voice_check_permission() {
  audio::PulseHost host;
  return desktop_voice_check_permission(host);
}

Result<DesktopLiveKitAudioDevices> desktop_livekit_audio_devices() {
  audio::PulseHost host;
  return desktop_livekit_audio_devices(host);
}

Result<bool> request_microphone_permission(App&, Window&) {
  return make_error(not_yet_available("request_microphone_permission"));
}

}  // namespace tavrix
