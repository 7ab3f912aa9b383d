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

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(PerUserFolders, FollowTheXdgRules) {
  const fs::path account_home = getpwuid(getuid())->pw_dir;
  struct Case {
    std::optional<std::string> home, config_home, data_home;
    fs::path config, data;
  };
  const Case cases[] = {
      {"/home/ann", "/srv/cfg", "/srv/data", "/srv/cfg/com.tavrix.desktop", "/srv/data/com.tavrix.desktop"},
      {"/home/ann", std::nullopt, std::nullopt, "/home/ann/.config/com.tavrix.desktop",
       "/home/ann/.local/share/com.tavrix.desktop"},
      // Empty or relative XDG values are ignored.
      {"/home/ann", "", "relative/data", "/home/ann/.config/com.tavrix.desktop",
       "/home/ann/.local/share/com.tavrix.desktop"},
      // Without HOME the account's home folder counts.
      {std::nullopt, std::nullopt, "/srv/data", account_home / ".config/com.tavrix.desktop",
       "/srv/data/com.tavrix.desktop"},
      {"not/absolute", std::nullopt, std::nullopt, account_home / ".config/com.tavrix.desktop",
       account_home / ".local/share/com.tavrix.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.string());
    set_env("HOME", c.home);
    set_env("XDG_CONFIG_HOME", c.config_home);
    set_env("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(app_config_dir(), c.config);
    EXPECT_EQ(app_local_data_dir(), c.data);
    EXPECT_EQ(roaming_app_data_dir(), c.config.parent_path());
    EXPECT_EQ(local_app_data_dir(), c.data.parent_path());
  }
}

}  // namespace
}  // namespace tavrix::platform
