#pragma once
// The unit tests' private temporary folder, and files written into it.
#include <filesystem>
#include <fstream>
#include <string>

#include "unit/media/temp_folder.h"

namespace tavrix::test {

using TempFolder = testing::TempFolder;

// Writes a file under `folder` (creating its folders); `executable` sets the owner's execute bit.
inline std::filesystem::path write_file(const TempFolder& folder, const std::filesystem::path& relative,
                                        const std::string& content, bool executable = false) {
  const auto full = folder.path() / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  if (executable) std::filesystem::permissions(full, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  return full;
}

}  // namespace tavrix::test
