/*
 * Builds the server-address commands from normalize_server_url, the health probe and the
 * saved-address store; the probing ones hand their probe to the caller's BlockingRunner and read a
 * missing answer as a check that did not complete.
 */
#include "server/commands.h"

#include <string>

#include "server/normalize.h"
#include "server/probe.h"

namespace tavrix {

DesktopServerConfig desktop_server_config(const ConfigFolder& folder) {
  return DesktopServerConfig{load_server_base_url(folder)};
}

bool desktop_server_reachable(const ConfigFolder& folder, const BlockingRunner<bool>& run_blocking) {
  auto reachable = run_blocking([folder](std::stop_token stop) {
    return is_saved_server_reachable(folder, kReachableProbeLimit, stop);
  });
  return reachable.value_or(false);
}

Result<DesktopServerConfig> desktop_set_server_url(const ConfigFolder& folder, std::string_view base_url,
                                                   const BlockingRunner<Result<void>>& run_blocking) {
  auto normalised = normalize_server_url(base_url);
  if (!normalised) return make_error(normalised.error());
  const std::string address = std::move(normalised).value();

  // The address is captured by value, so the work owns its text wherever the runner executes it.
  auto probed = run_blocking([address](std::stop_token stop) {
    return probe_server_health(address, kNewAddressProbeLimit, stop);
  });
  // No answer means the probe never finished; a failed Result carries the probe's own sentence.
  if (!probed) return make_error(kServerCheckInterrupted);
  if (!probed->ok()) return make_error(probed->error());

  // The normalised form, not the typed text, is saved and returned.
  if (auto saved = save_server_base_url(folder, address); !saved) return make_error(saved.error());
  return DesktopServerConfig{address};
}

}  // namespace tavrix
