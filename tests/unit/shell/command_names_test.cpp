/*
 * Checks the command-name table: every name in kAll maps to its own id and back to the same text,
 * exact bytes are required to match, and the async subset is exactly seven commands.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/command_names.h"

namespace tavrix {
namespace {

const char* const kAll[] = {
    "open_call_window", "close_call_window", "call_window_action", "open_downloads_folder",
    "save_downloaded_file_to_downloads", "minimize_to_tray", "show_desktop_push",
    "open_desktop_link", "open_external_url", "desktop_app_info", "set_messenger_info_expanded",
    "create_desktop_audio_output_path", "desktop_voice_start_recording", "desktop_voice_status",
    "desktop_voice_stop_recording", "desktop_voice_devices", "desktop_audio_diagnostics",
    "desktop_voice_check_permission", "desktop_server_config", "desktop_set_server_url",
    "desktop_server_reachable", "desktop_check_for_update", "desktop_install_update",
    "desktop_livekit_join", "desktop_livekit_leave", "desktop_livekit_set_muted",
    "desktop_livekit_audio_devices", "request_microphone_permission", "read_desktop_audio_file",
    "delete_desktop_audio_file", "launch_rustdesk_support"};

TEST(CommandNames, EveryNameMatchesItselfAndRoundTrips) {
  std::set<CommandId> seen;
  for (const char* name : kAll) {
    auto id = match_command(name);
    ASSERT_TRUE(id) << name;
    EXPECT_EQ(command_name(*id), name);
    seen.insert(*id);
  }
  // Comparing the set size with kCommandCount means kAll must list one name for every id, with
  // none repeated.
  EXPECT_EQ(seen.size(), kCommandCount);
}

TEST(CommandNames, OnlyTheExactBytesMatch) {
  // Near misses by case, surrounding space, prefix, suffix and length (19, 26 and 31 bytes, as
  // marked) must all fail.
  const char* const unmatched[] = {
      "Desktop_app_info", "desktop_app_info ", " desktop_app_info", "desktop_app_inf",
      "desktop_app_infO", "open_desktop_push", "close_desktop_push", "", "desktop",
      "desktop_app_info_", "save_downloaded_file_to_downloads_", "x234567890123456789",  // 19
      "x2345678901234567890123456",                                                        // 26
      "x234567890123456789012345678901",                                                   // 31
      "plugin:window|inner_size", "DESKTOP_APP_INFO"};
  for (const char* name : unmatched) EXPECT_FALSE(match_command(name)) << '"' << name << '"';
  // A 17-byte view ending in NUL does not match, so matching uses the view's full length, not a
  // C-string end.
  EXPECT_FALSE(match_command(std::string_view("desktop_app_info\0", 17)));
}

TEST(CommandNames, SevenRunAsynchronously) {
  std::set<std::string> async;
  for (const char* name : kAll)
    if (is_async_command(*match_command(name))) async.insert(name);
  EXPECT_EQ(async, (std::set<std::string>{"desktop_livekit_join", "desktop_livekit_leave",
                                          "desktop_set_server_url", "desktop_server_reachable",
                                          "desktop_check_for_update", "desktop_install_update",
                                          "launch_rustdesk_support"}));
}

}  // namespace
}  // namespace tavrix
