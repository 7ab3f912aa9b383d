#pragma once
// Handing recorded audio files to pages: read once (the file is removed after it was read) or
// delete. Both work only on paths with an audio extension (or none) inside the recordings
// folder (recordings_folder.h). They keep no state and take no lock.
#include <filesystem>
#include <string_view>

#include "base/payloads.h"
#include "base/result.h"

namespace tavrix {

inline constexpr std::uint64_t kAudioFileSizeLimit = 26214400;  // 25 MiB

// The MIME type for the path's extension, or "unsupported audio file". Looks at the text only.
Result<std::string> audio_mime_for_path(const std::filesystem::path& path);

Result<DesktopAudioFile> read_desktop_audio_file(std::string_view path,
                                                 const Result<std::filesystem::path>& local_data_folder);
Result<void> delete_desktop_audio_file(std::string_view path,
                                       const Result<std::filesystem::path>& local_data_folder);

}  // namespace tavrix
