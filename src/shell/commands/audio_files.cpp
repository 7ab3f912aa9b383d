// Audio files for pages over the media subsystem (src/media): confined to the recordings folder.
#include "media/audio_files.h"
#include "media/recordings_folder.h"
#include "shell/commands.h"

namespace tavrix {

Result<DesktopAudioFile> read_desktop_audio_file(std::string path) {
  return read_desktop_audio_file(std::string_view(path), local_app_data_folder());
}

Result<void> delete_desktop_audio_file(std::string path) {
  return delete_desktop_audio_file(std::string_view(path), local_app_data_folder());
}

}  // namespace tavrix
