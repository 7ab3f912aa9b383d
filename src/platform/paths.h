#pragma once
// The client's per-user folders. On Linux the roaming settings live under the XDG configuration
// home and the machine-local data under the XDG data home; each gets a folder named by the
// application identifier. Nothing here creates a folder: callers create what they write into.
#include <filesystem>
#include <optional>

namespace tavrix::platform {

// Names the client's per-user folders.
inline constexpr const char* kAppIdentifier = "com.tavrix.desktop";

// $HOME when it is absolute, else the user database's home folder; none when neither gives one.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME, else the home folder's .config. None when neither an absolute
// $XDG_CONFIG_HOME nor a home folder can be found.
std::optional<std::filesystem::path> roaming_app_data_dir();
// $XDG_DATA_HOME, else the home folder's .local/share; none as above.
std::optional<std::filesystem::path> local_app_data_dir();
// $XDG_CACHE_HOME, else the home folder's .cache; none as above. Holds only what can be found out
// again.
std::optional<std::filesystem::path> cache_dir();

// The application's resources folder for a client whose executable is `executable` (its real
// path, as /proc/self/exe gives it, not the link in <prefix>/bin it may have been started through):
// the folder `resources` beside it when there is one (the build tree), else the install's shared
// data folder, <prefix>/share/tavrix_desktop for the installed <prefix>/lib/tavrix_desktop/tavrix_desktop.
// Not checked for existence.
std::filesystem::path app_resources_dir(const std::filesystem::path& executable);

// The two folders above followed by kAppIdentifier: where server.json and audio-recordings go.
std::optional<std::filesystem::path> app_config_dir();
std::optional<std::filesystem::path> app_local_data_dir();
std::optional<std::filesystem::path> app_cache_dir();

}  // namespace tavrix::platform
