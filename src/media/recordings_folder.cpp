/*
 * Finds the recordings folder under the local data folder and decides whether a page path lies
 * strictly inside it, by comparing the two after both are made absolute and canonical.
 */
#include "media/recordings_folder.h"

#include "platform/paths.h"

namespace tavrix {

Result<std::filesystem::path> local_app_data_folder() {
  auto folder = platform::app_local_data_dir();
  if (!folder) return make_error("unknown path: neither XDG_DATA_HOME nor a home folder is set");
  return *folder;
}

std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Result<std::filesystem::path> recordings_folder(const Result<std::filesystem::path>& local_data) {
  if (!local_data) return make_error(local_data.error());
  return *local_data / kRecordingsFolderName;
}

Result<void> check_inside_recordings(const std::filesystem::path& path,
                                     const std::filesystem::path& folder) {
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return make_error(kOutsideRecordingsText);
  const auto base = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  if (ec) return make_error(kOutsideRecordingsText);
  const auto relative = resolved.lexically_relative(base);
  // An empty or "." relative path is the folder itself, and a leading ".." means the path leaves
  // it, so all three are refused.
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    return make_error(kOutsideRecordingsText);
  }
  return ok_result();
}

}  // namespace tavrix
