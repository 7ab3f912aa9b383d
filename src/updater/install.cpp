/*
 * Writes a verified update package to a private temporary file, starts it as the installer and
 * ends the client. install_package checks the first bytes, calls write_private_file and builds the
 * arguments: the install mode's argument, then the client's own. It runs the settings hooks in a
 * fixed order: before_exit, then launch, then start_failed on failure or exit_process on success.
 * An empty launch hook means a detached start in its own session, and an empty exit_process hook
 * means an immediate exit.
 */
#include "updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/process.h"

namespace tavrix::updater {
namespace {

std::string os_error(int e) { return std::system_category().message(e) + " (os error " + std::to_string(e) + ")"; }

bool is_linux_installer(const std::string& p) {
  return (p.size() >= 4 && p.compare(0, 4, "\x7f" "ELF") == 0) || (p.size() >= 2 && p.compare(0, 2, "#!") == 0);
}

Result<std::string> write_private_file(const std::string& package) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when the temporary directory cannot be determined.
  if (ec) dir = "/tmp";
  std::string templ = (dir / "tavrix-update-XXXXXX").string();
  // Closed on exec: a program another thread starts meanwhile must not hold the future installer
  // open (it could write into it, and the installer's start would fail with ETXTBSY).
  int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return make_error("failed to create the update installer file: " + os_error(errno));
  size_t off = 0;
  while (off < package.size()) {
    ssize_t n = ::write(fd, package.data() + off, package.size() - off);
    if (n < 0) {
      // A write interrupted by a signal is retried, and a short write carries on from off.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(templ.c_str());
      return make_error("failed to write the update installer file: " + os_error(e));
    }
    off += static_cast<size_t>(n);
  }
  // Mode 0700 makes the file executable by its owner only.
  if (::fchmod(fd, 0700) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(templ.c_str());
    return make_error("failed to write the update installer file: " + os_error(e));
  }
  return templ;
}

}  // namespace

std::vector<std::string> install_mode_arguments(const std::string& mode) {
  if (mode == "passive") return {"--passive"};
  if (mode == "quiet") return {"--quiet"};
  // Any other mode, the empty one included, adds no argument.
  return {};
}

Result<void> install_package(const std::string& package, const UpdaterSettings& settings) {
  if (!is_linux_installer(package))
    return make_error("the update package is not a Linux installer (expected an ELF program or a script)");
  auto path = write_private_file(package);
  if (!path) return make_error(path.error());
  std::vector<std::string> args = install_mode_arguments(settings.install_mode);
  args.insert(args.end(), settings.client_args.begin(), settings.client_args.end());
  if (settings.hooks.before_exit) settings.hooks.before_exit();
  auto launched = settings.hooks.launch ? settings.hooks.launch(*path, args) : platform::start_detached(*path, args, platform::StartGrouping::own_session);
  if (!launched) {
    std::error_code ec;
    // The installer never started, so its file is removed, and a removal error is ignored.
    std::filesystem::remove(*path, ec);
    if (settings.hooks.start_failed) settings.hooks.start_failed();
    return make_error("failed to start the update installer: " + launched.error());
  }
  if (settings.hooks.exit_process) {
    settings.hooks.exit_process();
  } else {
    // _Exit runs no atexit handlers or static destructors, so buffered stdio output is flushed
    // first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // Reached only when the exit_process hook returns.
  return {};
}

}  // namespace tavrix::updater
