#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

// An environment variable that holds an absolute path. Relative values are ignored, as the XDG
// base-directory rules require.
std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> xdg_dir(const char* variable, const fs::path& under_home) {
  if (auto dir = absolute_env_path(variable)) return dir;
  if (auto home = home_dir()) return *home / under_home;
  return std::nullopt;
}

std::optional<fs::path> with_identifier(std::optional<fs::path> dir) {
  if (!dir) return std::nullopt;
  return *dir / kAppIdentifier;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env_path("HOME")) return home;
  // No usable HOME (a service started with a bare environment): ask the user database.
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  fs::path path(found->pw_dir);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

fs::path app_resources_dir(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  std::error_code ec;
  if (fs::is_directory(folder / "resources", ec)) return folder / "resources";
  // Installed, the program is <prefix>/lib/tavrix_desktop/tavrix_desktop: two levels below the
  // prefix (cmake/TavrixInstall.cmake keeps the two in step).
  return folder.parent_path().parent_path() / "share" / "tavrix_desktop";
}

std::optional<fs::path> roaming_app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> local_app_data_dir() { return xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share"); }
std::optional<fs::path> cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }
std::optional<fs::path> app_config_dir() { return with_identifier(roaming_app_data_dir()); }
std::optional<fs::path> app_local_data_dir() { return with_identifier(local_app_data_dir()); }
std::optional<fs::path> app_cache_dir() { return with_identifier(cache_dir()); }

}  // namespace tavrix::platform
