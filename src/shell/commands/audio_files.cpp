// Placeholder for audio files: recognised commands that answer a rejection until the
// subsystem replaces this file with its bodies (see shell/commands.h).
#include "shell/commands.h"

namespace tavrix {

Result<DesktopAudioFile> read_desktop_audio_file(std::string) { return make_error(not_yet_available("read_desktop_audio_file")); }

Result<void> delete_desktop_audio_file(std::string) { return make_error(not_yet_available("delete_desktop_audio_file")); }

}  // namespace tavrix
