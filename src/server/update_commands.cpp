/*
 * Builds an updater aimed at the update manifest under the server address in effect, then runs
 * either a check or a full download and install through it. Each command builds its own updater
 * from a fresh load of the address, so a changed server takes effect at the next call. The install
 * checks again itself instead of relying on an earlier check's record.
 */
#include "server/update_commands.h"

#include <cstdint>

#include "base/url.h"

namespace tavrix {

Result<updater::Updater> build_updater(const ConfigFolder& folder, const UpdaterPluginSettings& plugin) {
  const std::string manifest = load_server_base_url(folder) + kUpdateManifestPath;
  auto url = Url::parse(manifest);
  if (!url) return make_error("invalid URL: " + manifest);
  updater::UpdaterBuilder builder(plugin);
  if (auto set = builder.endpoints({url->href()}); !set) return make_error(set.error());
  return builder.build();
}

Result<std::optional<DesktopUpdateInfo>> desktop_check_for_update(const ConfigFolder& folder,
                                                                  const UpdaterPluginSettings& plugin,
                                                                  std::stop_token stop) {
  auto updater = build_updater(folder, plugin);
  if (!updater) return make_error(updater.error());
  auto checked = updater->check(stop);
  if (!checked) return make_error(checked.error());
  if (!checked->has_value()) return std::optional<DesktopUpdateInfo>();
  const auto& record = **checked;
  return std::optional<DesktopUpdateInfo>(DesktopUpdateInfo{record.version, record.current_version});
}

Result<void> desktop_install_update(const ConfigFolder& folder, const UpdaterPluginSettings& plugin,
                                    const EmitUpdateProgress& emit, const std::function<void()>& restart,
                                    std::stop_token stop) {
  std::optional<updater::UpdateRecord> record;
  {
    auto updater = build_updater(folder, plugin);
    if (!updater) return make_error(updater.error());
    auto checked = updater->check(stop);
    if (!checked) return make_error(checked.error());
    // If the second check finds no update, the install ends with a user-facing failure instead of
    // a success.
    if (!checked->has_value()) return make_error("Обновление уже неактуально.");
    // The record is moved out of the block so the updater built for the check is destroyed before
    // the download starts.
    record = std::move(**checked);
  }
  std::uint64_t downloaded = 0;
  // The running total spans all chunks, so pieces of 100 and 50 bytes report 100 and then 150. The
  // total is passed on as the updater gives it and may be none.
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    downloaded += length;
    if (emit) emit(DesktopUpdateProgress{"downloading", downloaded, total});
  };
  auto on_finish = [&] {
    if (emit) emit(DesktopUpdateProgress{"installing", 0, std::nullopt});
  };
  auto installed = updater::download_and_install(*record, on_chunk, on_finish, stop);
  // A failed install is returned unchanged, and restart does not run.
  if (!installed) return installed;
  if (restart) restart();
  return {};
}

}  // namespace tavrix
