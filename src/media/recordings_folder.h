#pragma once
// Where voice recordings live, and the rule that keeps page-chosen paths inside that folder.
//
// The pages choose the paths that the recorder writes and that the audio-file commands read and
// delete. So that a page can never make the client write, hand over or remove any other file,
// each of those paths must resolve (absolute, `..` and symbolic links resolved) to a place
// strictly inside the recordings folder; anything else is refused before the disk is touched.
#include <filesystem>

#include "base/result.h"

namespace tavrix {

inline constexpr const char* kRecordingsFolderName = "audio-recordings";
inline constexpr const char* kOutsideRecordingsText =
    "audio path is outside the recordings folder";

// The client's local data folder (platform/paths.h), or the resolver's text when there is none.
Result<std::filesystem::path> local_app_data_folder();

// The recordings folder under the local data folder (resolving it may fail).
Result<std::filesystem::path> recordings_folder(const Result<std::filesystem::path>& local_data);

// Ok when `path` lies strictly inside `folder` once both are resolved; otherwise the refusal
// text above.
Result<void> check_inside_recordings(const std::filesystem::path& path,
                                     const std::filesystem::path& folder);

// `path` without the separators at its end ("…/memo//" is "…/memo"; the root stays the root): a
// page path's last component, which names its file and extension, is the one before them.
std::filesystem::path without_trailing_separators(const std::filesystem::path& path);

}  // namespace tavrix
