/*
 * Finds, starts, stops and questions the RustDesk program through the platform layer. The search
 * reads every place, keeps the entries passing is_rustdesk_executable and takes the smallest path.
 * Stopping kills by image name, then polls until the window is gone. A --get-id run becomes either
 * its trimmed output or an error text.
 */
#include "remote_support/rustdesk_program.h"

#include <algorithm>
#include <thread>

#include "base/runtime.h"
#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "platform/rustdesk_names.h"
#include "remote_support/unicode_text.h"

namespace tavrix {

namespace fs = std::filesystem;

const char* const kRustDeskNotFound =
    "RustDesk executable not found. Put rustdesk-host=... into resources/rustdesk/ before building the desktop app.";

namespace {

// This order is not what decides: every place is read and the sort picks the winner. A root left
// unknown, or an executable path without a folder part, adds no places.
std::vector<fs::path> search_places(const RustDeskSearchRoots& roots) {
  std::vector<fs::path> places;
  if (roots.resources_dir) {
    places.push_back(*roots.resources_dir / "rustdesk");
    places.push_back(*roots.resources_dir);
  }
  if (roots.client_executable && roots.client_executable->has_parent_path()) {
    const fs::path dir = roots.client_executable->parent_path();
    places.push_back(dir / "rustdesk");
    places.push_back(dir / "resources" / "rustdesk");
    places.push_back(dir);
  }
  return places;
}

void collect_candidates(const fs::path& place, std::vector<fs::path>& candidates) {
  std::error_code ec;
  const fs::file_status status = fs::status(place, ec);
  // fs::status follows links; a place that is missing or cannot be examined is skipped without an
  // error.
  if (ec || !fs::exists(status)) return;
  if (!fs::is_directory(status)) {
    // A place that is a file counts only when it passes the same name and execute test as a
    // folder's entries.
    if (is_rustdesk_executable(place)) candidates.push_back(place);
    return;
  }
  fs::directory_iterator it(place, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_rustdesk_executable(it->path())) candidates.push_back(it->path());
  }
}

}  // namespace

Result<fs::path> find_rustdesk_executable(const RustDeskSearchRoots& roots) {
  std::vector<fs::path> candidates;
  for (const fs::path& place : search_places(roots)) collect_candidates(place, candidates);
  if (candidates.empty()) return make_error(kRustDeskNotFound);
  // path's ordering compares component by component, and each name by its bytes, which for
  // UTF-8 is code point order: an entry of a folder "rustdesk" sorts before "rustdesk.appimage".
  std::stable_sort(candidates.begin(), candidates.end());
  return candidates.front();
}

bool is_rustdesk_executable(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  // Bytes that are not UTF-8 are replaced before lower-casing, so "RustDesk-host=x" becomes
  // "rustdesk-host=x" and passes.
  const std::string lower = to_lower_unicode(utf8_lossy(name.string()));
  return platform::is_rustdesk_file_name(lower) && platform::is_executable_file(path);
}

bool is_rustdesk_window_class(std::string_view name) {
  return platform::is_rustdesk_file_name(to_lower_unicode(utf8_lossy(name)));
}

std::optional<platform::ProgramWindow> find_rustdesk_window() {
  return platform::find_program_window(is_rustdesk_window_class, platform::kRustDeskWindowTitle);
}

Result<void> launch_rustdesk_ui(const fs::path& executable) {
  auto started = platform::start_detached(executable, {});
  if (!started) return make_error("failed to launch RustDesk UI: " + started.error());
  return ok_result();
}

void stop_running_rustdesk(std::stop_token stop, std::string_view image_name) {
  platform::kill_user_processes_named(image_name);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Killing is not waited for, so the window's disappearance is what shows RustDesk is gone; about
  // 50 polls fit in the 5 s, and a window still there afterwards is left alone.
  while (find_rustdesk_window() && std::chrono::steady_clock::now() < deadline) {
    if (!sleep_for(std::chrono::milliseconds(100), stop)) return;
  }
}

Result<std::string> run_rustdesk_get_id(const fs::path& executable, std::stop_token stop) {
  return run_rustdesk_get_id(executable, kRustDeskGetIdTimeLimit, stop);
}

Result<std::string> run_rustdesk_get_id(const fs::path& executable, std::chrono::milliseconds time_limit,
                                        std::stop_token stop) {
  auto run = platform::run_captured(executable, {"--get-id"}, time_limit, stop);
  if (!run) return make_error("failed to run RustDesk: " + run.error());
  if (run->timed_out) {
    const auto ms = time_limit.count();
    // Whole seconds print as seconds, others as milliseconds: 10000 ms gives "10 s", 2500 ms gives
    // "2500 ms".
    const std::string shown = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return make_error("RustDesk did not answer --get-id within " + shown);
  }
  // A program ended by a signal reports -1 and also lands here, with whatever it wrote to standard
  // error.
  if (run->exit_code != 0) {
    std::string message(trim_unicode_whitespace(utf8_lossy(run->standard_error)));
    if (message.empty()) return make_error("RustDesk command failed");
    return make_error(std::move(message));
  }
  // Exit 0 answers the output trimmed, even when empty; judging it as an ID is left to the caller.
  return std::string(trim_unicode_whitespace(utf8_lossy(run->standard_output)));
}

}  // namespace tavrix
