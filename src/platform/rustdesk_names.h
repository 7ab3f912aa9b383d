#pragma once
// Where RustDesk lives on this platform and how its program, process and window are named.
// The remote-support launcher asks only these; the values follow RustDesk's own Linux packages.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrix::platform {

// RustDesk's main window has this title. Its WM_CLASS is not RustDesk's own: GTK makes it from the
// name the program was started by (instance: the file name, class: the same with its first letter
// upper-cased), so a bundled rustdesk-host=... gives "rustdesk-host=...", "Rustdesk-host=...". The
// window is RustDesk's when its instance or class, lower-cased, passes is_rustdesk_file_name.
inline constexpr std::string_view kRustDeskWindowTitle = "RustDesk";

// The executable name by which running RustDesk processes are recognised and stopped.
inline constexpr std::string_view kRustDeskImageName = "rustdesk";

// The name test for a RustDesk executable, given the file name already lower-cased: it begins
// with "rustdesk". Nothing after that is judged: Linux programs carry no extension, and a name
// such as rustdesk-host=support.example.com,key=... (dots in a host name) or an AppImage's
// rustdesk-1.4.2-x86_64.appimage must pass. The execute bit, not the name, tells a program
// from the other files that may lie beside it.
bool is_rustdesk_file_name(std::string_view lower_case_name);

// True for a regular file (after following links) that has an execute bit. Folders never count.
bool is_executable_file(const std::filesystem::path& path);

// RustDesk's configuration file, RustDesk2.toml in the folder rustdesk of the user's configuration
// folder (roaming_app_data_dir: $XDG_CONFIG_HOME, else ~/.config); none when there is no such folder.
std::optional<std::filesystem::path> rustdesk_config_file();

// The installed RustDesk copies, in the order in which they are asked for this machine's ID: the
// system package's /usr/bin/rustdesk, then the user's own ~/.local/bin/rustdesk (left out when
// the home folder is unknown). Whether each exists is for the caller to test.
std::vector<std::filesystem::path> rustdesk_installed_copies();

}  // namespace tavrix::platform
