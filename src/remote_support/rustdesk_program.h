#pragma once
// The operations on the outside program RustDesk that a remote-support session chains together:
// find its executable, find and raise its main window, start it, stop it, ask it for this
// machine's ID.
//
// Nothing here keeps state. Everything that starts, waits for or looks for processes and windows
// blocks the calling thread (stop_running_rustdesk up to about 5 s, run_rustdesk_get_id up to
// kRustDeskGetIdTimeLimit), so these run only on the async runtime's blocking pool, never on the
// event-loop thread or a worker thread. Those that wait take the task's stop token and end their
// wait early when stop is requested (the runtime does so when the client quits).
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/program_window.h"
#include "platform/rustdesk_names.h"

namespace tavrix {

// Where the client itself is, for the search of a RustDesk placed beside it. Either may be
// unknown; the search then leaves out the places under it without saying so. The executable is
// the real file, not the link in bin/ that starts it: installed, its folder is the program's own
// (lib/tavrix_desktop), so whatever else lies in bin/ (a system /usr/bin/rustdesk) never competes
// with the RustDesk that ships in the resources folder.
struct RustDeskSearchRoots {
  std::optional<std::filesystem::path> resources_dir;      // the application's resources folder
  std::optional<std::filesystem::path> client_executable;  // the client's own executable file
};

extern const char* const kRustDeskNotFound;

// Searches, in this order: resources/rustdesk, resources, and beside the client's executable the
// folders rustdesk and resources/rustdesk, then the executable's own folder. A place that is a
// file is itself a candidate; a folder gives its entries. The candidates are sorted by path
// (component by component, byte order) and the first wins. Fails with kRustDeskNotFound.
Result<std::filesystem::path> find_rustdesk_executable(const RustDeskSearchRoots& roots);

// The file name, lower-cased, passes the platform's RustDesk name test, and the path is a regular
// file with an execute bit. Paths without a file name (a root, or ending in "..") are refused.
bool is_rustdesk_executable(const std::filesystem::path& path);

// One name of a window's WM_CLASS (its bytes) is RustDesk's: lower-cased, it passes the same name
// test as RustDesk's executable, since the toolkit names the window after the program's file.
bool is_rustdesk_window_class(std::string_view name);

// The window titled kRustDeskWindowTitle whose WM_CLASS instance or class is RustDesk's.
std::optional<platform::ProgramWindow> find_rustdesk_window();

// Starts RustDesk's user interface (no arguments) and returns without waiting for it.
Result<void> launch_rustdesk_ui(const std::filesystem::path& executable);

// Kills every running RustDesk of the user (every process whose executable is named
// `image_name`), then waits until RustDesk's window is gone, polling every 100 ms, for at most
// 5 s. Never fails.
void stop_running_rustdesk(std::stop_token stop = {}, std::string_view image_name = platform::kRustDeskImageName);

// A run of "--get-id" that has not ended by then is killed and counts as a failed run.
inline constexpr std::chrono::seconds kRustDeskGetIdTimeLimit{10};

// Runs the executable with "--get-id" and answers its trimmed standard output. Fails with
// "failed to run RustDesk: " and the system error text when it cannot start, with its trimmed
// standard error (or "RustDesk command failed") when it exits with another code than 0, and with
// "RustDesk did not answer --get-id within 10 s" when it outlives the time limit (or the stop).
Result<std::string> run_rustdesk_get_id(const std::filesystem::path& executable, std::stop_token stop = {});

// Like run_rustdesk_get_id with a time limit of the caller's choice.
Result<std::string> run_rustdesk_get_id(const std::filesystem::path& executable, std::chrono::milliseconds time_limit,
                                        std::stop_token stop = {});

}  // namespace tavrix
