#pragma once
// The program's 31 command names and their exact matching: the name's length in bytes selects
// the candidates, then each is compared in full. No trimming, no case folding, no prefixes.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrix {

enum class CommandId : std::uint8_t {
  open_call_window,
  close_call_window,
  call_window_action,
  open_downloads_folder,
  save_downloaded_file_to_downloads,
  minimize_to_tray,
  show_desktop_push,
  open_desktop_link,
  open_external_url,
  desktop_app_info,
  set_messenger_info_expanded,
  create_desktop_audio_output_path,
  desktop_voice_start_recording,
  desktop_voice_status,
  desktop_voice_stop_recording,
  desktop_voice_devices,
  desktop_audio_diagnostics,
  desktop_voice_check_permission,
  desktop_server_config,
  desktop_set_server_url,
  desktop_server_reachable,
  desktop_check_for_update,
  desktop_install_update,
  desktop_livekit_join,
  desktop_livekit_leave,
  desktop_livekit_set_muted,
  desktop_livekit_audio_devices,
  request_microphone_permission,
  read_desktop_audio_file,
  delete_desktop_audio_file,
  launch_rustdesk_support,
};
inline constexpr std::size_t kCommandCount = 31;

// Allocates nothing; at most four whole-name comparisons.
std::optional<CommandId> match_command(std::string_view name);
std::string_view command_name(CommandId id);
bool is_async_command(CommandId id);

}  // namespace tavrix
