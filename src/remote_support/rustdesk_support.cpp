/*
 * Runs a remote-support session with RustDesk as host or viewer. As host it writes two options
 * into RustDesk's configuration file, stops any running RustDesk so the new start reads them,
 * launches the UI and reads this machine's ID, asking installed copies before the bundled one. As
 * viewer it stops RustDesk, then either just opens the UI or connects to the given ID after making
 * sure a RustDesk window is up and in front. Every wait takes the stop token and turns a stop into
 * kStopped.
 */
#include "remote_support/rustdesk_support.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/runtime.h"

#include "base/text.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "platform/rustdesk_names.h"
#include "remote_support/rustdesk_text.h"
#include "remote_support/unicode_text.h"

namespace tavrix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The answer of a request whose task was told to stop; the runtime reports the task as cancelled.
constexpr const char* kStopped = "RustDesk task was stopped";

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// The whole configuration as text; empty when the file does not exist yet.
Result<std::string> read_config(const fs::path& path) {
  // errno is cleared first so that an ENOENT seen below comes from this fopen and not from an
  // earlier call.
  errno = 0;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    // A missing file reads as an empty configuration, so the options end up in a newly created
    // file.
    if (errno == ENOENT) return std::string();
    return make_error("failed to read RustDesk config: " + os_error_text(errno));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return make_error("failed to read RustDesk config: " + os_error_text(errno));
  // Text that is not valid UTF-8 is refused rather than edited and written back.
  if (!is_valid_utf8(text)) return make_error("failed to read RustDesk config: stream did not contain valid UTF-8");
  return text;
}

Result<void> write_config(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_error("failed to prepare RustDesk config directory: " + os_error_text(ec.value()));
  // RustDesk's own settings live in this file too: it is replaced whole or not at all.
  if (auto written = platform::replace_file(path, text); !written)
    return make_error("failed to write RustDesk config: " + written.error());
  return ok_result();
}

std::optional<fs::path> first_installed_copy(const std::vector<fs::path>& copies) {
  for (const fs::path& copy : copies) {
    std::error_code ec;
    if (fs::is_regular_file(copy, ec)) return copy;
  }
  return std::nullopt;
}

Result<RustDeskSupportSession> run_host(const RustDeskPlaces& places, const fs::path& found, std::string mode,
                                        std::stop_token stop) {
  if (!places.config_file) return make_error("RustDesk config path not found");
  auto config = read_config(*places.config_file);
  if (!config) return make_error(config.error());
  // Both options are changed in the text before the single write, so the file is replaced once
  // with both.
  set_rustdesk_option(*config, "approve-mode", "approve-mode = 'click'");
  set_rustdesk_option(*config, "verification-method", "verification-method = 'use-permanent-password'");
  if (auto written = write_config(*places.config_file, *config); !written) return make_error(written.error());

  // RustDesk is stopped only now, so the new instance starts on the changed file.
  stop_running_rustdesk(stop, places.image_name);
  // stop_running_rustdesk never reports a stop, so it is checked here before launching.
  if (stop.stop_requested()) return make_error(kStopped);
  if (auto launched = launch_rustdesk_ui(found); !launched) return make_error(launched.error());
  auto id = read_rustdesk_id(found, places.installed_copies, stop);
  if (!id) return make_error(id.error());
  return RustDeskSupportSession{std::move(mode), utf8_lossy(found.string()), std::move(*id), std::nullopt};
}

Result<RustDeskSupportSession> run_viewer(const RustDeskPlaces& places, const fs::path& found,
                                          const std::optional<std::string>& remote_id, std::stop_token stop) {
  RustDeskSupportSession session{"viewer", utf8_lossy(found.string()), std::nullopt, std::nullopt};
  stop_running_rustdesk(stop, places.image_name);
  if (stop.stop_requested()) return make_error(kStopped);
  // An ID of only whitespace counts as none: the UI is just opened.
  const std::string_view target = remote_id ? trim_unicode_whitespace(*remote_id) : std::string_view();
  if (target.empty()) {
    if (auto launched = launch_rustdesk_ui(found); !launched) return make_error(launched.error());
    return session;
  }
  // A window that outlived the stop belongs to a RustDesk that can take the connection as it is.
  if (!find_rustdesk_window()) {
    if (auto launched = launch_rustdesk_ui(found); !launched) return make_error(launched.error());
    auto window = wait_for_rustdesk_window(stop);
    if (!window) return make_error(window.error());
    platform::restore_and_activate_window(*window);
    // Two waits, 150 ms then 2 s, about 2.15 s in all; a stop during either ends the request.
    if (!sleep_for(150ms, stop) || !sleep_for(2s, stop)) return make_error(kStopped);
  }
  // One argument, whatever it holds: there is no shell in between.
  auto connected = platform::start_detached(found, {"--connect", std::string(target)});
  if (!connected) return make_error("failed to launch RustDesk viewer: " + connected.error());
  return session;
}

}  // namespace

RustDeskPlaces rustdesk_places(RustDeskSearchRoots roots) {
  return RustDeskPlaces{std::move(roots), platform::rustdesk_config_file(), platform::rustdesk_installed_copies(),
                        std::string(platform::kRustDeskImageName)};
}

// An installed copy's answer: an ID when one parses, else none, with the failure kept in
// last_error for the final message. Output that cleans to nothing leaves last_error as it was.
std::optional<std::string> take_installed_copy_answer(const Result<std::string>& answer,
                                                      std::optional<std::string>& last_error) {
  if (!answer) {
    last_error = answer.error();
    return std::nullopt;
  }
  if (auto id = parse_rustdesk_id(*answer)) return id;
  if (std::string cleaned = clean_rustdesk_output(*answer); !cleaned.empty()) {
    last_error = "RustDesk ID parse failed: " + cleaned;
  }
  return std::nullopt;
}

// The bundled executable's answer decides. A failed run is joined to the installed copies' last
// error as "<last>; bundled RustDesk: <error>"; unparsable output reports itself alone; empty
// output falls back to last_error, then to "RustDesk returned empty ID".
Result<std::string> take_final_answer(const Result<std::string>& answer, const std::optional<std::string>& last_error) {
  if (!answer) {
    if (!last_error) return make_error(answer.error());
    return make_error(*last_error + "; bundled RustDesk: " + answer.error());
  }
  if (auto id = parse_rustdesk_id(*answer)) return *id;
  if (std::string cleaned = clean_rustdesk_output(*answer); !cleaned.empty()) {
    return make_error("RustDesk ID parse failed: " + cleaned);
  }
  if (last_error) return make_error(*last_error);
  return make_error("RustDesk returned empty ID");
}

// Installed copies are asked every 300 ms for about 12 s before the bundled executable. The
// deadline is checked only after a run, and a run may take 10 s, so one started at 11.9 s pushes
// the total past 21 s.
Result<std::string> read_rustdesk_id(const fs::path& found, const std::vector<fs::path>& installed_copies,
                                     std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + 12s;
  std::optional<std::string> last_error;
  for (;;) {
    if (auto copy = first_installed_copy(installed_copies)) {
      if (auto id = take_installed_copy_answer(run_rustdesk_get_id(*copy, stop), last_error)) return *id;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!sleep_for(300ms, stop)) return make_error(kStopped);
  }
  // A stop that came during the last round's run is caught here instead of starting the bundled
  // run.
  if (stop.stop_requested()) return make_error(kStopped);
  return take_final_answer(run_rustdesk_get_id(found, stop), last_error);
}

Result<platform::ProgramWindow> wait_for_rustdesk_window(std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The 10 s limit is checked before each look, so the last look comes just under 10 s.
    if (std::chrono::steady_clock::now() - start >= 10s) return make_error("RustDesk window did not appear in time");
    if (auto window = find_rustdesk_window()) return *window;
    if (!sleep_for(100ms, stop)) return make_error(kStopped);
  }
}

Result<RustDeskSupportSession> run_rustdesk_support(const RustDeskPlaces& places, std::string_view mode,
                                                    const std::optional<std::string>& remote_id,
                                                    std::stop_token stop) {
  // The mode is trimmed and lower-cased, so " Host " runs as host; anything else, the empty text
  // included, runs the viewer.
  std::string mode_in_effect = to_lower_unicode(trim_unicode_whitespace(mode));
  auto found = find_rustdesk_executable(places.roots);
  if (!found) return make_error(found.error());
  if (mode_in_effect == "host") return run_host(places, *found, std::move(mode_in_effect), stop);
  return run_viewer(places, *found, remote_id, stop);
}

}  // namespace tavrix
