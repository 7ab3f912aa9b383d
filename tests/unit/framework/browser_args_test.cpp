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

TEST(WebEngineArguments, TheConfiguredArgumentsPassUnchanged) {
  using Args = std::vector<std::string>;
  struct Case {
    std::vector<std::optional<std::string>> windows;
    Args expected;
  };
  const Case cases[] = {
      {{kMainBrowserArgs},
       {"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,AudioServiceSandbox",
        "--autoplay-policy=no-user-gesture-required"}},
      // The audio service's sandbox switched off, in a list of its own or in the last list the
      // engine reads: the service keeps its process all the same.
      {{"--disable-features=AudioServiceSandbox"}, {"--disable-features=AudioServiceSandbox"}},
      {{"--disable-features=", "--disable-features=Foo,AudioServiceSandbox"},
       {"--disable-features=", "--disable-features=Foo,AudioServiceSandbox"}},
      {{"--disable-features=AudioServiceSandbox,AudioServiceOutOfProcess"},
       {"--disable-features=AudioServiceSandbox,AudioServiceOutOfProcess"}},
      {{std::nullopt, "  --a  --b "}, {"--a", "--b"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(web_engine_arguments(with_args(c.windows)), c.expected);
}

// Sites are isolated whatever the configuration says, and the configured switches follow as they are.
TEST(WebEngineArguments, TheEngineIsolatesSitesBeforeTheConfiguredSwitches) {
  using Args = std::vector<std::string>;
  const std::vector<std::optional<std::string>> none;
  EXPECT_EQ(web_engine_switches(with_args(none)), Args{"--site-per-process"});
  EXPECT_EQ(web_engine_switches(with_args({std::nullopt, "  --a  --b "})), (Args{"--site-per-process", "--a", "--b"}));
  EXPECT_EQ(web_engine_switches(with_args({kMainBrowserArgs})).front(), "--site-per-process");
  EXPECT_EQ(web_engine_switches(with_args({kMainBrowserArgs})).size(), web_engine_arguments(with_args({kMainBrowserArgs})).size() + 1);
}

}  // namespace
}  // namespace tavrix
