// Downloads: the bodies live in shell/core/downloads.h; here they meet the real system.
#include "shell/commands.h"
#include "shell/core/downloads.h"

namespace tavrix {

Result<void> open_downloads_folder(std::optional<std::string> file_name) {
  return open_downloads_folder_with(real_downloads_system(), file_name);
}

Result<SavedDownload> save_downloaded_file_to_downloads(std::optional<std::string> file_name,
                                                        std::string data_base64) {
  return save_downloaded_file(real_downloads_system(), file_name, data_base64);
}

}  // namespace tavrix
