/*
 * Checks the microphone permission answers. The check reports granted only when a microphone
 * exists. A request runs a step against a web view profile that first resets the origin to Default
 * and then sets Allow. RecordingProfile records each call and can fail the reset. The runner
 * passed to request_microphone_permission decides whether the step runs, is dropped or is parked,
 * which pins the error texts of the reply channel.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "media/permission.h"
#include "unit/media/fake_audio_host.h"

namespace tavrix {
namespace {

// Records every origin and state it is given, and fails only the Default reset, and only when
// fail_on_default is set.
struct RecordingProfile : MicrophonePermissionProfile {
  std::vector<std::pair<std::string, WebPermissionState>> calls;
  std::optional<std::string> fail_on_default;
  Result<void> set_microphone_permission(const std::string& origin, WebPermissionState state) override {
    calls.emplace_back(origin, state);
    if (state == WebPermissionState::Default && fail_on_default) return make_error(*fail_on_default);
    return ok_result();
  }
};

// canRequest is true in both cases; only granted follows the presence of a microphone.
TEST(DesktopVoiceCheckPermission, GrantedMeansAMicrophoneExists) {
  testing::FakeAudioHost none;
  const auto without = desktop_voice_check_permission(none);
  EXPECT_FALSE(without.granted);
  EXPECT_TRUE(without.canRequest);
  testing::FakeAudioHost one;
  testing::FakeDeviceScript mic;
  mic.name = "Mic";
  one.add(mic);
  const auto with = desktop_voice_check_permission(one);
  EXPECT_TRUE(with.granted);
  EXPECT_TRUE(with.canRequest);
}

// The runner calls the step at once. Two requests give two reset-then-allow pairs for the same
// origin string, port included.
TEST(RequestMicrophonePermission, StepRunAtOnceResetsThenAllows) {
  RecordingProfile profile;
  const RunWithWebView at_once = [&](WebViewStep step) {
    step(profile);
    return ok_result();
  };
  for (int i = 0; i < 2; ++i) {
    auto answer = request_microphone_permission(at_once, "https://desk.example:8443");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(*answer);
  }
  using S = WebPermissionState;
  const std::vector<std::pair<std::string, S>> expected = {
      {"https://desk.example:8443", S::Default}, {"https://desk.example:8443", S::Allow},
      {"https://desk.example:8443", S::Default}, {"https://desk.example:8443", S::Allow}};
  EXPECT_EQ(profile.calls, expected);
}

TEST(RequestMicrophonePermission, FailuresAndTheChannelTexts) {
  {
    // The reset's error becomes the request's answer.
    RecordingProfile profile;
    profile.fail_on_default = "The profile is gone.";
    auto answer = request_microphone_permission(
        [&](WebViewStep step) {
          step(profile);
          return ok_result();
        },
        "https://a.example");
    EXPECT_EQ(answer.error(), "The profile is gone.");
    EXPECT_EQ(profile.calls.size(), 1u) << "the allow is not attempted";
  }
  // A runner that fails passes its error through. A runner that reports success but drops the step
  // leaves the reply channel closed with nothing in it.
  EXPECT_EQ(request_microphone_permission([](WebViewStep) -> Result<void> { return make_error("no web view"); },
                                          "https://a.example")
                .error(),
            "no web view");
  EXPECT_EQ(request_microphone_permission([](WebViewStep) { return ok_result(); }, "https://a.example").error(),
            "channel is empty and sending half is closed");
  // Posted to a loop that does not get to it in time.
  std::optional<WebViewStep> parked;
  const auto began = std::chrono::steady_clock::now();
  // Keeping the step without running it leaves the request waiting until its timeout, at least two
  // seconds here.
  auto late = request_microphone_permission(
      [&](WebViewStep step) {
        parked = std::move(step);
        return ok_result();
      },
      "https://a.example");
  EXPECT_EQ(late.error(), "timed out waiting on channel");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  // Running the parked step later still makes both calls on a profile, while the timed-out request
  // keeps its answer.
  RecordingProfile profile;
  (*parked)(profile);  // running it afterwards is harmless
  EXPECT_EQ(profile.calls.size(), 2u);
}

}  // namespace
}  // namespace tavrix
