// The Downloads commands' view of the real system.
#include "platform/desktop_open.h"
#include "shell/core/downloads.h"

extern char** environ;

namespace tavrix {

namespace {

// xdg-user-dir and the registry tool answer within milliseconds; a hung one must not keep the
// event loop forever.
constexpr std::chrono::seconds kProgramTimeLimit{10};

Environment process_environment() {
  Environment out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

}  // namespace

DownloadsSystem real_downloads_system() {
  DownloadsSystem system;
  system.environment = process_environment();
  system.run_program = [](const std::vector<std::string>& argv) {
    return platform::program_output(argv, kProgramTimeLimit);
  };
  system.show_file = [](const std::filesystem::path& file) { return platform::show_file_in_file_manager(file); };
  system.open_folder = [](const std::filesystem::path& folder) {
    return platform::open_with_default_handler(folder.string());
  };
  return system;
}

}  // namespace tavrix
