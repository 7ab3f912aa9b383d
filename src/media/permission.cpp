#include "media/permission.h"

#include <chrono>

#include "media/consent.h"
#include "media/devices.h"

namespace tavrix {

DesktopMicrophonePermission desktop_voice_check_permission(audio::Host& host) {
  request_windows_microphone_access();
  return DesktopMicrophonePermission{!enumerate_input_devices(host).empty(), true};
}

void grant_microphone_permission(OneShotSender<Result<void>> reply, const std::string& origin,
                                 MicrophonePermissionProfile& profile) {
  Result<void> outcome = profile.set_microphone_permission(origin, WebPermissionState::Default);
  if (outcome) outcome = profile.set_microphone_permission(origin, WebPermissionState::Allow);
  // The command may have stopped waiting; then the reply has nowhere to go.
  (void)reply.send(std::move(outcome));
}

Result<bool> request_microphone_permission(const RunWithWebView& run_with_web_view,
                                           const std::string& origin) {
  request_windows_microphone_access();
  auto [sender, receiver] = make_oneshot<Result<void>>();
  // The step must be copyable for the framework; the sender goes with its last copy.
  auto shared_sender = std::make_shared<OneShotSender<Result<void>>>(std::move(sender));
  auto handed = run_with_web_view([shared_sender, origin](MicrophonePermissionProfile& profile) {
    grant_microphone_permission(std::move(*shared_sender), origin, profile);
  });
  shared_sender.reset();
  if (!handed) return make_error(handed.error());
  auto reply = receiver.recv_timeout(std::chrono::seconds(2));
  if (!reply) return make_error(reply.error());
  if (!*reply) return make_error(reply->error());
  return true;
}

}  // namespace tavrix
