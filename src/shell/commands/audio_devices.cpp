// Audio devices, diagnostics and permissions over the media subsystem (src/media), on the
// PulseAudio host.
#include "framework/permissions.h"
#include "media/audio/pulse_host.h"
#include "media/devices.h"
#include "media/permission.h"
#include "shell/commands.h"

namespace tavrix {

// Each of these four wrappers builds a fresh PulseHost for this one call and passes it to the
// media subsystem's overload of the same name; no host outlives its call.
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

namespace {

// The calling window's web-view profile, as the grant step sees it.
class ProfileMicrophonePermission : public MicrophonePermissionProfile {
 public:
  explicit ProfileMicrophonePermission(Window& window) : window_(window) {}
  // Allow maps to Allow; every other state resets the origin's microphone entry to Default rather
  // than setting a denial. Fails when the window has no web-view profile.
  Result<void> set_microphone_permission(const std::string& origin, WebPermissionState state) override {
    QWebEngineProfile* profile = window_.profile();
    if (!profile) return make_error("the window has no web-view profile");
    permission_store(*profile).set(origin, PermissionKind::Microphone,
                                   state == WebPermissionState::Allow ? PermissionState::Allow
                                                                      : PermissionState::Default);
    return ok_result();
  }

 private:
  // Held by reference, so each instance lives only inside the run_on_webview callback that created
  // it.
  Window& window_;
};

}  // namespace

Result<bool> request_microphone_permission(App& app, Window& window) {
  // The origin that gets the grant is the server address in effect at the moment of this call.
  const std::string origin = server_address_in_effect();
  const std::string label = window.label();
  // Captures the label by value and looks the window up again through run_on_webview, so each
  // grant step runs against that window's profile rather than the caller's reference.
  RunWithWebView run = [&app, label](WebViewStep step) -> Result<void> {
    return app.run_on_webview(label, [step = std::move(step)](Window& w) {
      ProfileMicrophonePermission profile(w);
      step(profile);
    });
  };
  return request_microphone_permission(run, origin);
}

}  // namespace tavrix
