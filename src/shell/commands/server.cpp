// The three server-address commands, over the server subsystem (src/server).
#include "base/runtime.h"
#include "platform/paths.h"
#include "server/commands.h"
#include "server/store.h"
#include "shell/commands.h"

namespace tavrix {

namespace {
// Runs the probe on the runtime's blocking pool and waits for it; none when it did not complete.
template <class T>
BlockingRunner<T> blocking_runner(App& app) {
  Runtime* runtime = app.state<Runtime>();
  return [runtime](std::function<T(std::stop_token)> work) -> std::optional<T> {
    if (!runtime) return run_on_this_thread<T>(std::move(work));
    auto handle = runtime->spawn_blocking([work = std::move(work)](std::stop_token stop) { return work(stop); });
    auto result = handle.wait();
    if (!result) return std::nullopt;
    return std::move(*result);
  };
}
}  // namespace

std::string server_address_in_effect() { return load_server_base_url(platform::app_config_dir()); }

Result<DesktopServerConfig> desktop_server_config(App&) {
  return tavrix::desktop_server_config(platform::app_config_dir());
}

Result<DesktopServerConfig> desktop_set_server_url(App& app, std::string base_url) {
  auto saved = tavrix::desktop_set_server_url(platform::app_config_dir(), base_url,
                                              blocking_runner<Result<void>>(app));
  // Pages learn whether they may call under the new address before this call is answered.
  if (saved) app.server_address_changed();
  return saved;
}

Result<bool> desktop_server_reachable(App& app) {
  return tavrix::desktop_server_reachable(platform::app_config_dir(), blocking_runner<bool>(app));
}

}  // namespace tavrix
