/*
 * Maps command names to CommandId values and back using compile-time tables. match_command first
 * rejects names outside lengths 16 to 33, then compares the name only with the candidates of the
 * same length, at most four. Most unknown names therefore cost one size check or a few
 * comparisons. kNames is built from the same table, so each id's name is written in one place
 * only.
 */
#include "shell/command_names.h"

#include <array>

namespace tavrix {
namespace {

using C = CommandId;
struct Candidate {
  std::string_view name;
  CommandId id;
};

// Candidates by name length (16 … 33), in comparison order.
struct LengthRow {
  // Four slots fit the longest row, length 17. A row given more entries would write past items
  // during constant evaluation, and the constexpr table would fail to compile.
  std::array<Candidate, 4> items;
  std::size_t count;
};

constexpr LengthRow row(std::initializer_list<Candidate> list) {
  LengthRow r{};
  r.count = 0;
  for (const auto& c : list) r.items[r.count++] = c;
  return r;
}

constexpr std::size_t kMinLength = 16;
constexpr std::size_t kMaxLength = 33;

// The row for length n sits at index n - kMinLength. The empty rows for lengths 19, 26 and 31 hold
// their places so the index stays direct.
constexpr std::array<LengthRow, kMaxLength - kMinLength + 1> kByLength = {
    /*16*/ row({{"minimize_to_tray", C::minimize_to_tray},
                {"open_call_window", C::open_call_window},
                {"desktop_app_info", C::desktop_app_info}}),
    /*17*/ row({{"show_desktop_push", C::show_desktop_push},
                {"open_desktop_link", C::open_desktop_link},
                {"open_external_url", C::open_external_url},
                {"close_call_window", C::close_call_window}}),
    /*18*/ row({{"call_window_action", C::call_window_action}}),
    /*19*/ row({}),
    /*20*/ row({{"desktop_voice_status", C::desktop_voice_status},
                {"desktop_livekit_join", C::desktop_livekit_join}}),
    /*21*/ row({{"desktop_voice_devices", C::desktop_voice_devices},
                {"desktop_livekit_leave", C::desktop_livekit_leave},
                {"open_downloads_folder", C::open_downloads_folder},
                {"desktop_server_config", C::desktop_server_config}}),
    /*22*/ row({{"desktop_set_server_url", C::desktop_set_server_url},
                {"desktop_install_update", C::desktop_install_update}}),
    /*23*/ row({{"launch_rustdesk_support", C::launch_rustdesk_support},
                {"read_desktop_audio_file", C::read_desktop_audio_file}}),
    /*24*/ row({{"desktop_server_reachable", C::desktop_server_reachable},
                {"desktop_check_for_update", C::desktop_check_for_update}}),
    /*25*/ row({{"desktop_audio_diagnostics", C::desktop_audio_diagnostics},
                {"delete_desktop_audio_file", C::delete_desktop_audio_file},
                {"desktop_livekit_set_muted", C::desktop_livekit_set_muted}}),
    /*26*/ row({}),
    /*27*/ row({{"set_messenger_info_expanded", C::set_messenger_info_expanded}}),
    /*28*/ row({{"desktop_voice_stop_recording", C::desktop_voice_stop_recording}}),
    /*29*/ row({{"desktop_voice_start_recording", C::desktop_voice_start_recording},
                {"desktop_livekit_audio_devices", C::desktop_livekit_audio_devices},
                {"request_microphone_permission", C::request_microphone_permission}}),
    /*30*/ row({{"desktop_voice_check_permission", C::desktop_voice_check_permission}}),
    /*31*/ row({}),
    /*32*/ row({{"create_desktop_audio_output_path", C::create_desktop_audio_output_path}}),
    /*33*/ row({{"save_downloaded_file_to_downloads", C::save_downloaded_file_to_downloads}}),
};

// An id that appears in no row keeps an empty name, because names starts value-initialised; an id
// listed twice keeps the last name written.
constexpr std::array<std::string_view, kCommandCount> kNames = [] {
  std::array<std::string_view, kCommandCount> names{};
  for (const auto& r : kByLength)
    for (std::size_t i = 0; i < r.count; ++i) names[static_cast<std::size_t>(r.items[i].id)] = r.items[i].name;
  return names;
}();

}  // namespace

std::optional<CommandId> match_command(std::string_view name) {
  // For example, "open_call_window" has 16 characters and goes to row 0. A name of 15 or 34
  // characters returns none before any indexing, which keeps the row index in range.
  if (name.size() < kMinLength || name.size() > kMaxLength) return std::nullopt;
  const LengthRow& r = kByLength[name.size() - kMinLength];
  for (std::size_t i = 0; i < r.count; ++i)
    if (r.items[i].name == name) return r.items[i].id;
  return std::nullopt;
}

// id must be below kCommandCount, because the array is indexed without a check.
std::string_view command_name(CommandId id) { return kNames[static_cast<std::size_t>(id)]; }

// Returns true for exactly seven ids; every other command is reported as not asynchronous.
bool is_async_command(CommandId id) {
  switch (id) {
    case C::desktop_livekit_join:
    case C::desktop_livekit_leave:
    case C::desktop_set_server_url:
    case C::desktop_server_reachable:
    case C::desktop_check_for_update:
    case C::desktop_install_update:
    case C::launch_rustdesk_support:
      return true;
    default:
      return false;
  }
}

}  // namespace tavrix
