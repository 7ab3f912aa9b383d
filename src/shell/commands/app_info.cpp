/*
 * Answers the application-info command with the package name and version, a fixed platform and
 * channel, and the machine architecture from uname(). It also words the rejection for commands not
 * built in yet.
 */
#include <sys/utsname.h>

#include "shell/commands.h"

namespace tavrix {

namespace {
std::string machine_architecture() {
  utsname info{};
  if (uname(&info) != 0) return "unknown";
  return info.machine;
}
}  // namespace

Result<DesktopAppInfo> desktop_app_info(App& app) {
  // Computed once, on the first call; later calls reuse the stored string.
  static const std::string architecture = machine_architecture();
  DesktopAppInfo info;
  info.name = app.package_info().name;
  info.version = app.package_info().version.to_string();
  info.platform = "linux";
  info.architecture = architecture;
  info.channel = "stable";
  return info;
}

std::string not_yet_available(std::string_view command) {
  return std::string(command) + " is not available in this build yet";
}

}  // namespace tavrix
