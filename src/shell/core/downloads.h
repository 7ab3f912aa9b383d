#pragma once
// Saving files that pages hand over into the user's Downloads folder, and showing them there.
//
// The folder is looked up afresh at every call from an ordered list of candidates: the desktop's
// configured Downloads folder (`xdg-user-dir DOWNLOAD`; its answer is ignored when it is the home
// folder itself, which is what it prints when nothing is configured, so that files never land
// loose in the home folder), the two Windows shell-folder registry values, USERPROFILE, OneDrive,
// HOMEDRIVE+HOMEPATH (each joined with "Downloads"), and finally $HOME/Downloads. Candidates
// whose source is missing drop out; the first one that is an existing folder wins.
//
// Everything the lookup and the commands need from the system comes in through DownloadsSystem,
// so that the rules can be exercised against a private folder. All functions block their thread
// for their duration (child processes, file writes, the wait for a named file) and keep no state.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/payloads.h"
#include "base/result.h"

namespace tavrix {

inline constexpr const char* kDownloadsFolderNotFound = "downloads folder not found";
inline constexpr const char* kDownloadsRegistryKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
inline constexpr const char* kDownloadsKnownFolderValue = "{374DE290-123F-4565-9164-39C4925E467B}";
inline constexpr const char* kDownloadsRegistryValue = "Downloads";

using Environment = std::vector<std::pair<std::string, std::string>>;

struct DownloadsSystem {
  // The process environment in the order the system lists it.
  Environment environment;
  // The standard output of a program that ran to exit code 0 (empty standard input), or none when
  // it could not be started or failed. argv[0] names the program.
  std::function<std::optional<std::string>(const std::vector<std::string>& argv)> run_program;
  // Shows a file selected in the file manager; false when no file manager could be asked.
  std::function<bool(const std::filesystem::path& file)> show_file;
  // Opens a folder with the system's handler; the error is the system error text.
  std::function<Result<void>(const std::filesystem::path& folder)> open_folder;
  // The system clock (seconds since 1970 for the last-resort name) and the pause of the wait.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds span) {
    std::this_thread::sleep_for(span);
  };
  std::chrono::milliseconds wait_limit{5000};
  std::chrono::milliseconds wait_step{250};
};

// The system as it is: this process's environment, programs found on PATH and started the one
// way the platform starts a child (platform/linux/child_start.h: of the client's descriptors only
// the standard three, default signal dispositions, none blocked), with a time limit,
// org.freedesktop.FileManager1 on the session bus and xdg-open.
DownloadsSystem real_downloads_system();

// ---- the lookup ----

// "%NAME%" replaced by the variable's value for each variable in environment order; each
// replacement works on the result of the previous one. Unknown references stay as written.
std::string expand_environment_references(std::string_view text, const Environment& environment);

// The raw value that a `reg query` printed for `value_name`: the first line holding the name where
// the text after "REG_EXPAND_SZ" (else "REG_SZ") is not empty once trimmed. CRLF line ends are
// accepted; invalid UTF-8 counts as U+FFFD.
std::optional<std::string> parse_reg_query_value(std::string_view output, std::string_view value_name);

// The first line that `xdg-user-dir DOWNLOAD` printed, trimmed; none when it is empty or equal to
// the home folder.
std::optional<std::filesystem::path> parse_xdg_user_dir(std::string_view output,
                                                        const std::optional<std::string>& home);

std::optional<std::filesystem::path> downloads_dir_from_registry(const DownloadsSystem& system,
                                                                 std::string_view value_name);
std::vector<std::filesystem::path> downloads_dir_candidates(const DownloadsSystem& system);
std::optional<std::filesystem::path> downloads_dir(const DownloadsSystem& system);

// ---- names ----

// The text without any of  " * / : < > ? \ |
std::string sanitize_file_name(std::string_view text);

// Stem and extension by the last dot. A name without a dot, or whose only dot comes first, is its
// own stem with no extension; "a." has the stem "a" and an empty extension (extension text ".");
// "", "." and ".." have neither.
struct NameParts {
  std::optional<std::string> stem;
  std::string extension_text;  // "." + extension when there is one, else ""
};
NameParts split_file_name(std::string_view name);

// The name a save uses for `file_name` (absent: "download.bin").
std::string download_file_name(const std::optional<std::string>& file_name);

// The entry a new download goes to: the name itself, else "stem (n)ext" for the first free n in
// 1..999, else "stem-<seconds since 1970>ext" (not tested for existence; the write refuses to
// replace it).
std::filesystem::path free_download_target(const std::filesystem::path& folder, std::string_view name,
                                           std::chrono::system_clock::time_point now);

// The saved file for `name` (trimmed and cleaned) in the folder: the exact name, a numbered form
// 1..20, else the newest file whose name begins with the stem and ends with the extension text.
std::optional<std::filesystem::path> find_downloaded_file(const std::filesystem::path& folder,
                                                          const std::optional<std::string>& name);

// ---- the web view's own downloads ----
//
// The engine writes a download into a private folder of its own inside the Downloads folder; only a
// finished download leaves it, in one rename, under the name the rules above give the engine's
// suggested name, control characters replaced (chosen when it has finished, so that a file that
// appeared meanwhile is never replaced). A partial file is never seen under a name of the
// Downloads folder.

inline constexpr const char* kDownloadWorkspacePrefix = ".orvane-download-";

// download_file_name(suggested_name) with every control character (U+0000 to U+001F, U+007F,
// U+0080 to U+009F) replaced by "_". The engine suggests what a server named the file, and the
// writes refuse a name with a character below U+0020 (write_new_file, move_to_new_name): a page
// that calls the save command still has its bytes and is told; a finished download's would be lost.
std::string web_download_file_name(const std::optional<std::string>& suggested_name);

// The Downloads folder, created when it vanished, in its canonical form (what both commands do
// first).
Result<std::filesystem::path> prepared_downloads_folder(const DownloadsSystem& system);
// A new private folder (mode 0700) in `folder` for one download.
Result<std::filesystem::path> make_download_workspace(const std::filesystem::path& folder);
// The file the engine writes in a workspace.
std::filesystem::path download_workspace_file(const std::filesystem::path& workspace);
// Moves the finished `file` into `folder` under the name web_download_file_name(suggested_name) or
// its first free numbered form; never replaces an entry, even one that appears while the name is
// chosen.
Result<SavedDownload> keep_finished_download(const std::filesystem::path& folder,
                                             const std::filesystem::path& file,
                                             const std::optional<std::string>& suggested_name,
                                             std::chrono::system_clock::time_point now);
// Removes a workspace with whatever is left in it.
void remove_download_workspace(const std::filesystem::path& workspace);

// ---- the commands ----

Result<SavedDownload> save_downloaded_file(const DownloadsSystem& system,
                                           const std::optional<std::string>& file_name,
                                           std::string_view data_base64);
Result<void> open_downloads_folder_with(const DownloadsSystem& system,
                                        const std::optional<std::string>& file_name);

}  // namespace tavrix
