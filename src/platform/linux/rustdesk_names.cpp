/*
 * Linux answers to where RustDesk's configuration and installed copies lie, and how its
 * executables are recognised: by name prefix, then by execute bits.
 */
#include "platform/rustdesk_names.h"

#include <sys/stat.h>

#include "platform/paths.h"

namespace tavrix::platform {

bool is_rustdesk_file_name(std::string_view name) { return name.starts_with("rustdesk"); }

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Any one of the owner, group or other execute bits is enough; stat follows links, so a link to
  // a program passes.
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::filesystem::path> rustdesk_config_file() {
  auto base = roaming_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "rustdesk" / "RustDesk2.toml";
}

std::vector<std::filesystem::path> rustdesk_installed_copies() {
  std::vector<std::filesystem::path> copies{"/usr/bin/rustdesk"};
  if (auto home = home_dir()) copies.push_back(*home / ".local" / "bin" / "rustdesk");
  return copies;
}

}  // namespace tavrix::platform
