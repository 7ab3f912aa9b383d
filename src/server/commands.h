#pragma once
// Bodies of the three server-address commands, as plain functions of their arguments. The
// dispatcher matches the names, reads `baseUrl` and answers; these do the work.
//
// Where each runs:
// - desktop_server_config: synchronous, on the event-loop thread (two small file reads).
// - desktop_server_reachable and desktop_set_server_url: asynchronous; the dispatcher runs each
//   invocation as a task on a worker thread and passes a BlockingRunner that runs the probe on the
//   blocking pool and waits for it. The probe blocks for up to 3 s (reachable) or 7 s (set).
//   When that sub-task does not complete (it threw or was aborted, quitting among the reasons),
//   the runner answers none and the bodies answer false (reachable) or "Проверка сервера была
//   прервана." (set). A probe stopped while it runs answers the same sentence itself, so a
//   stopped check never passes for a missing server whatever the runner makes of it.
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/payloads.h"
#include "base/result.h"
#include "server/store.h"

namespace tavrix {

// Runs `work` on the blocking pool and waits for it; none when it did not complete. `work` gets
// the stop token of its task: quitting stops a running probe at once.
template <class T>
using BlockingRunner = std::function<std::optional<T>(std::function<T(std::stop_token)> work)>;

// Runs `work` on the calling thread, never stopped; none when it throws. For callers without a
// blocking pool.
template <class T>
std::optional<T> run_on_this_thread(std::function<T(std::stop_token)> work) {
  try {
    return work(std::stop_token{});
  } catch (...) {
    return std::nullopt;
  }
}

// The address in effect. Never fails.
DesktopServerConfig desktop_server_config(const ConfigFolder& folder);

// Whether the address in effect answers the probe within 3 s. Never fails.
bool desktop_server_reachable(const ConfigFolder& folder,
                              const BlockingRunner<bool>& run_blocking = run_on_this_thread<bool>);

// Normalises the typed address, probes it (7 s), and saves it. Answers the saved address, or the
// first failure: a refusal of normalize_server_url, a probe message, "Проверка сервера была
// прервана.", or a message of save_server_base_url. Nothing is saved unless the probe succeeded.
Result<DesktopServerConfig> desktop_set_server_url(
    const ConfigFolder& folder, std::string_view base_url,
    const BlockingRunner<Result<void>>& run_blocking = run_on_this_thread<Result<void>>);

}  // namespace tavrix
