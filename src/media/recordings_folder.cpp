#include "media/recordings_folder.h"

#include <cstdlib>
#include <string>

namespace tavrix {
namespace {
constexpr const char* kIdentifier = "com.tavrix.desktop";
}

Result<std::filesystem::path> local_app_data_folder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home && std::filesystem::path(data_home).is_absolute()) {
    return std::filesystem::path(data_home) / kIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return make_error("unknown path: the home folder is not set");
  return std::filesystem::path(home) / ".local" / "share" / kIdentifier;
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
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    return make_error(kOutsideRecordingsText);
  }
  return ok_result();
}

}  // namespace tavrix
