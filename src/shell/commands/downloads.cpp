// Placeholder for downloads: recognised commands that answer a rejection until the
// subsystem replaces this file with its bodies (see shell/commands.h).
#include "shell/commands.h"

namespace tavrix {

Result<void> open_downloads_folder(std::optional<std::string>) { return make_error(not_yet_available("open_downloads_folder")); }

Result<SavedDownload> save_downloaded_file_to_downloads(std::optional<std::string>, std::string) { return make_error(not_yet_available("save_downloaded_file_to_downloads")); }

}  // namespace tavrix
