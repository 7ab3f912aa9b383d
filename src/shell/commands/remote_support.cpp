// The remote-support command, over the launcher in src/remote_support.
#include "base/runtime.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "remote_support/rustdesk_support.h"
#include "shell/commands.h"

namespace tavrix {

Result<RustDeskSupportSession> launch_rustdesk_support(App& app, std::string mode, std::optional<std::string> remote_id) {
  Runtime* runtime = app.state<Runtime>();
  if (runtime == nullptr) return make_error("RustDesk task failed: the async runtime is not available");
  // The whole launch blocks for seconds (RustDesk's start, its window, its ID), so it runs on the
  // blocking pool; this worker only waits for it. When the client quits, the runtime's stop
  // request ends the launch's waits early.
  auto task = runtime->spawn_blocking([mode = std::move(mode), remote_id = std::move(remote_id)](std::stop_token stop) {
    RustDeskSearchRoots roots;
    if (auto executable = platform::current_executable_path()) {
      roots.resources_dir = platform::app_resources_dir(*executable);
      roots.client_executable = *executable;
    }
    return run_rustdesk_support(rustdesk_places(std::move(roots)), mode, remote_id, stop);
  });
  auto outcome = task.wait();
  if (!outcome) return make_error("RustDesk task failed: " + outcome.error());
  return std::move(*outcome);
}

}  // namespace tavrix
