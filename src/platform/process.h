#pragma once
// Child programs and other processes of the user.
//
// Children are started with an argument vector and never through a shell, so no argument needs
// quoting and none can change what is run. Every function blocks its calling thread only as long
// as its comment says; all are safe to call from several threads at once.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrix::platform {

// Every program started here gets the client's environment and current folder, and of the
// client's open files only its standard streams (0, 1 and 2): nothing else the client or its web
// engine has open reaches a child, whatever its close-on-exec flag.

enum class StartGrouping {
  client,       // stays in the client's process group and session
  own_session,  // a session of its own, detached from the client's terminal
};

// Starts `program` with `args` after the program name and the client's standard streams, and
// returns at once. The child runs on by itself and may outlive the client; it is reaped in the
// background so it never lingers as a zombie. The error is the system error text (os_error_text)
// of the failed start, e.g. a missing or non-executable file.
Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                            StartGrouping grouping = StartGrouping::client);

struct CapturedRun {
  // The exit code when the program exited; -1 when a signal ended it.
  int exit_code = -1;
  // The program was still running at the time limit, or when stop was requested, and was killed
  // (with everything it started in its process group); the exit code then means nothing.
  bool timed_out = false;
  std::string standard_output;  // raw bytes, at most kCaptureLimit of each stream
  std::string standard_error;
};

inline constexpr std::size_t kCaptureLimit = 1 << 20;

// Runs `program` with `args`, empty standard input and both output streams captured, and waits
// for its end, but never longer than `time_limit` or past a stop request on `stop`. The error is
// the system error text of a failed start. The child gets a process group of its own so that a run
// that hangs can be ended whole.
Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds time_limit, std::stop_token stop = {});

// Sends SIGKILL to every process of the current user, other than this one, whose executable file
// is named `image_name` (exactly; the kernel's short process name stands in when the executable
// link cannot be read). Does not wait for them to end. Answers how many processes were signalled.
std::size_t kill_user_processes_named(std::string_view image_name);

// The path of the running program's own executable file, when the system can tell it: the file
// itself with every link resolved, whatever link or relative name it was started by.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace tavrix::platform
