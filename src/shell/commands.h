#pragma once
// The bodies behind the 31 commands, as the dispatcher (dispatcher.cpp) calls them: one function
// per command, its arguments already read in the order of the command table.
//
// How a subsystem plugs in: each group below is defined in exactly one file under
// src/shell/commands/ (named in the group's heading). A group whose subsystem has not landed
// yet has a placeholder file there that answers not_yet_available(); the subsystem replaces that
// file with its real one, and nothing else needs to change (the dispatcher, the argument reading
// and the answers stay). Managed states are registered by the group's manage_* function, which
// start-up calls in its fixed order.
//
// Threads: functions marked [worker] run on a worker thread of the async runtime and may block;
// they may use App's "any thread" members only (state<T>(), context(), post(), emit_event()).
// All others run on the event-loop thread.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/payloads.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/plugins.h"
#include "framework/window.h"

namespace tavrix {

// The rejection of a command whose body has not been built into this program yet.
std::string not_yet_available(std::string_view command);

// --- call window (commands/call_window.cpp)
Result<void> open_call_window(App& app, std::optional<std::string> path,
                              std::optional<std::string> mode, std::optional<std::string> title,
                              std::optional<std::string> subtitle);
Result<void> close_call_window(App& app);
Result<void> call_window_action(App& app, std::string action);

// --- downloads (commands/downloads.cpp)
Result<void> open_downloads_folder(std::optional<std::string> file_name);
Result<SavedDownload> save_downloaded_file_to_downloads(std::optional<std::string> file_name,
                                                        std::string data_base64);

// --- links and notifications (commands/links.cpp)
Result<void> minimize_to_tray(Window& window);
// Answers through `done` on the event-loop thread once the notification server has (or has not).
void show_desktop_push(App& app, DesktopPushPayload payload, NotificationPlugin::Done done);
Result<void> open_desktop_link(App& app, std::optional<std::string> href);
Result<void> open_external_url(App& app, std::string url);

// --- application info (commands/app_info.cpp)
Result<DesktopAppInfo> desktop_app_info(App& app);

// --- messenger info panel (commands/messenger_panel.cpp)
void manage_messenger_info_state(AppBuilder& builder);
Result<bool> set_messenger_info_expanded(App& app, Window& window, bool expanded);

// --- voice recorder (commands/voice_recorder.cpp)
void manage_voice_recorder_state(AppBuilder& builder);
Result<DesktopAudioOutputPath> create_desktop_audio_output_path(App& app);
Result<void> desktop_voice_start_recording(App& app, DesktopVoiceRecordingConfig config);
Result<DesktopVoiceStatus> desktop_voice_status(App& app);
Result<DesktopVoiceRecordingResult> desktop_voice_stop_recording(App& app);

// --- audio devices, diagnostics and permissions (commands/audio_devices.cpp)
Result<DesktopVoiceDeviceList> desktop_voice_devices();
Result<DesktopAudioDiagnostics> desktop_audio_diagnostics();
Result<DesktopMicrophonePermission> desktop_voice_check_permission();
Result<DesktopLiveKitAudioDevices> desktop_livekit_audio_devices();
Result<bool> request_microphone_permission(App& app, Window& window);
// The system's microphone consent step (on Linux there is none: it returns at once).
void request_windows_microphone_access();

// --- audio files (commands/audio_files.cpp)
Result<DesktopAudioFile> read_desktop_audio_file(std::string path);
Result<void> delete_desktop_audio_file(std::string path);

// --- server address (commands/server.cpp)
Result<DesktopServerConfig> desktop_server_config(App& app);
Result<DesktopServerConfig> desktop_set_server_url(App& app, std::string base_url);  // [worker]
Result<bool> desktop_server_reachable(App& app);                                     // [worker]
// The server address in effect (read anew at every call).
std::string server_address_in_effect();

// --- updates (commands/updates.cpp)
// Gives the updater plugin its commands (start-up calls it before registering the plugin).
void configure_updater_plugin(UpdaterPlugin& plugin);
// Both run on the blocking pool (they wait on the update server within its limits) and end early
// on a stop request of the runtime.
Result<std::optional<DesktopUpdateInfo>> desktop_check_for_update(App& app, std::stop_token stop);  // [worker]
// Does not return on success: the client restarts.
Result<void> desktop_install_update(App& app, std::string window_label, std::stop_token stop);     // [worker]

// --- calls (commands/livekit.cpp)
void manage_livekit_state(AppBuilder& builder);
Result<DesktopActionResult> desktop_livekit_join(App& app, DesktopLiveKitJoinPayload payload);  // [worker]
Result<DesktopActionResult> desktop_livekit_leave(App& app);                                    // [worker]
Result<DesktopActionResult> desktop_livekit_set_muted(App& app, bool muted);

// --- remote support (commands/remote_support.cpp)
Result<RustDeskSupportSession> launch_rustdesk_support(App& app, std::string mode,
                                                       std::optional<std::string> remote_id);  // [worker]

}  // namespace tavrix
