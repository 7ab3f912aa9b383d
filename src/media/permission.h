#pragma once
// The two microphone gates the pages meet: the program's consent (consent.h) and the web view's
// own permission for the server's origin.
//
// `request_microphone_permission` runs on the event-loop thread. It hands the grant step to the
// framework, which runs it with the calling window's web-view profile on the event-loop thread:
// at once, inside the hand-over, when called there (as commands are), otherwise posted. It must
// never be queued behind the waiting command, or every call would wait out the 2 s limit. The
// step answers through a one-value channel.
#include <functional>
#include <memory>
#include <string>

#include "base/payloads.h"
#include "base/result.h"
#include "base/runtime.h"
#include "media/audio/capture.h"

namespace tavrix {

enum class WebPermissionState { Default, Allow };

// A window's web-view profile as the grant step needs it: the per-profile permission store of
// the framework, for the microphone kind.
class MicrophonePermissionProfile {
 public:
  virtual ~MicrophonePermissionProfile() = default;
  virtual Result<void> set_microphone_permission(const std::string& origin, WebPermissionState state) = 0;
};

using WebViewStep = std::function<void(MicrophonePermissionProfile& profile)>;
// Runs the step with the calling window's web view on the event-loop thread (see above); fails
// only when the step cannot be handed over, with the framework's text.
using RunWithWebView = std::function<Result<void>(WebViewStep step)>;

// `granted`: a microphone exists; `canRequest`: always true. Makes the consent request first.
DesktopMicrophonePermission desktop_voice_check_permission(audio::Host& host);

// Sets the origin's microphone state to default, then to allow, and replies once: success, or
// the first failure's text (the allow is then not attempted). A reply nobody waits for any more
// is dropped.
void grant_microphone_permission(OneShotSender<Result<void>> reply, const std::string& origin,
                                 MicrophonePermissionProfile& profile);

// `origin` is the server address in effect, read by the caller right before. Answers true, or
// the framework's refusal, the step's error, "timed out waiting on channel" (no reply within
// 2 s) or "channel is empty and sending half is closed" (the step was dropped unrun).
Result<bool> request_microphone_permission(const RunWithWebView& run_with_web_view,
                                           const std::string& origin);

}  // namespace tavrix
