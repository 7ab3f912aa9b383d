#include "framework/browser_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrix {
namespace {

AppConfig with_args(std::vector<std::optional<std::string>> per_window) {
  AppConfig config;
  for (auto& a : per_window) {
    WindowConfig w;
    w.additional_browser_args = a;
    config.windows.push_back(w);
  }
  return config;
}

TEST(WebEngineArguments, AnUnsandboxedAudioServiceJoinsTheBrowserProcess) {
  using Args = std::vector<std::string>;
  struct Case {
    std::vector<std::optional<std::string>> windows;
    Args expected;
  };
  const Case cases[] = {
      {{kMainBrowserArgs},
       {"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,AudioServiceSandbox,"
        "AudioServiceOutOfProcess",
        "--autoplay-policy=no-user-gesture-required"}},
      // A sandboxed audio service keeps its own process.
      {{"--disable-features=msWebOOUI --autoplay-policy=no-user-gesture-required"},
       {"--disable-features=msWebOOUI", "--autoplay-policy=no-user-gesture-required"}},
      // A name that only begins like the feature is another feature.
      {{"--disable-features=AudioServiceSandboxed"}, {"--disable-features=AudioServiceSandboxed"}},
      {{"--disable-features=AudioServiceSandbox,AudioServiceOutOfProcess"},
       {"--disable-features=AudioServiceSandbox,AudioServiceOutOfProcess"}},
      // The engine reads the last list only: that is the one that counts and gets the feature.
      {{"--disable-features=AudioServiceSandbox", "--disable-features=Foo"},
       {"--disable-features=AudioServiceSandbox", "--disable-features=Foo"}},
      {{"--disable-features=Foo", "--disable-features=Foo,AudioServiceSandbox"},
       {"--disable-features=Foo", "--disable-features=Foo,AudioServiceSandbox,AudioServiceOutOfProcess"}},
      {{std::nullopt, "  --a  --b "}, {"--a", "--b"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(web_engine_arguments(with_args(c.windows)), c.expected);
}

}  // namespace
}  // namespace tavrix
