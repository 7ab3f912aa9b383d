#pragma once
// Handing things to the desktop: programs found on PATH, the file manager and the system's
// default handler. Every function blocks its caller only briefly (a look-up on PATH, one message
// on the session bus, a process start) unless its comment says otherwise; any thread.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrix::platform {

// The first executable regular file named `name` in the folders of $PATH; a name holding a "/"
// is taken as a path and only checked.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Runs argv[0] (found on PATH) with the remaining arguments, an empty standard input and both
// output streams captured, and waits for its end, at most `time_limit` (then it is killed).
// The standard output when it exited with code 0; none when it is missing, could not start, failed
// or ran out of time.
std::optional<std::string> program_output(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds time_limit);

// Asks the file manager to show `file` selected: org.freedesktop.FileManager1.ShowItems on the
// session bus, sent without waiting for the file manager to appear. False when there is no
// session bus, or no file manager runs or can be started by the bus.
bool show_file_in_file_manager(const std::filesystem::path& file);

// Opens a URL or a local path with the desktop's default handler (xdg-open, started detached and
// not waited for). The error is the system error text of a failed start, e.g. xdg-open missing.
Result<void> open_with_default_handler(const std::string& target);

}  // namespace tavrix::platform
