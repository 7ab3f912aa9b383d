/*
 * Tests the per-user folder functions against the XDG base directory rules, setting HOME and the
 * three XDG variables anew for each case. Each app folder is a base folder joined with
 * com.tavrix.desktop. The roaming and local app data folders are the parents of the config and
 * data folders.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

// An empty optional removes the variable, which differs from setting it to an empty string.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(PerUserFolders, FollowTheXdgRules) {
  // The account's home folder comes from the password database and is the expected fallback when
  // HOME is unset or not absolute.
  const fs::path account_home = getpwuid(getuid())->pw_dir;
  struct Case {
    std::optional<std::string> home, config_home, data_home, cache_home;
    fs::path config, data, cache;
  };
  // An XDG variable that is unset, empty or relative falls back to .config, .local/share or .cache
  // under the home folder.
  const Case cases[] = {
      {"/home/ann", "/srv/cfg", "/srv/data", "/srv/cache", "/srv/cfg/com.tavrix.desktop", "/srv/data/com.tavrix.desktop",
       "/srv/cache/com.tavrix.desktop"},
      {"/home/ann", std::nullopt, std::nullopt, std::nullopt, "/home/ann/.config/com.tavrix.desktop",
       "/home/ann/.local/share/com.tavrix.desktop", "/home/ann/.cache/com.tavrix.desktop"},
      // Empty or relative XDG values are ignored.
      {"/home/ann", "", "relative/data", "rel", "/home/ann/.config/com.tavrix.desktop",
       "/home/ann/.local/share/com.tavrix.desktop", "/home/ann/.cache/com.tavrix.desktop"},
      // Without HOME the account's home folder counts.
      {std::nullopt, std::nullopt, "/srv/data", std::nullopt, account_home / ".config/com.tavrix.desktop",
       "/srv/data/com.tavrix.desktop", account_home / ".cache/com.tavrix.desktop"},
      {"not/absolute", std::nullopt, std::nullopt, "", account_home / ".config/com.tavrix.desktop",
       account_home / ".local/share/com.tavrix.desktop", account_home / ".cache/com.tavrix.desktop"},
  };
  for (const auto& c : cases) {
    // Failures are told apart by each case's expected config folder.
    SCOPED_TRACE(c.config.string());
    set_env("HOME", c.home);
    set_env("XDG_CONFIG_HOME", c.config_home);
    set_env("XDG_DATA_HOME", c.data_home);
    set_env("XDG_CACHE_HOME", c.cache_home);
    EXPECT_EQ(app_config_dir(), c.config);
    EXPECT_EQ(app_local_data_dir(), c.data);
    EXPECT_EQ(app_cache_dir(), c.cache);
    // The two app data folders drop the final com.tavrix.desktop component of the config and data
    // folders.
    EXPECT_EQ(roaming_app_data_dir(), c.config.parent_path());
    EXPECT_EQ(local_app_data_dir(), c.data.parent_path());
  }
}

}  // namespace
}  // namespace tavrix::platform
