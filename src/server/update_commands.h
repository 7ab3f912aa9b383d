#pragma once
// The page commands `desktop_check_for_update` and `desktop_install_update`, and
// `build_updater`, which points the updater at the server address in effect: every server
// publishes its client's updates at /desktop/update/latest.json, so changing servers moves the
// update source with it at once.
//
// Both commands are blocking bodies that the dispatcher runs as tasks on a worker thread; they
// share nothing between calls except the address store, which they only read.
#include <functional>
#include <optional>
#include <stop_token>

#include "base/payloads.h"
#include "base/result.h"
#include "server/store.h"
#include "updater/updater.h"

namespace tavrix {

// The updater plugin's configuration as registered at start-up: key, install mode, running
// version, the client's arguments and the exit hooks. Its endpoint list is never used.
using UpdaterPluginSettings = updater::UpdaterSettings;

inline constexpr const char* kUpdateProgressEvent = "orvane-update-progress";
inline constexpr const char* kUpdateManifestPath = "/desktop/update/latest.json";

Result<updater::Updater> build_updater(const ConfigFolder& folder, const UpdaterPluginSettings& plugin);

// A stop request (the client quitting) ends either command's request early with the updater's
// kUpdateRequestStopped.
Result<std::optional<DesktopUpdateInfo>> desktop_check_for_update(const ConfigFolder& folder,
                                                                  const UpdaterPluginSettings& plugin,
                                                                  std::stop_token stop = {});

// Emits one progress event to every page that listens; its errors are the caller's to ignore.
using EmitUpdateProgress = std::function<void(const DesktopUpdateProgress&)>;

// Checks again, downloads with one "downloading" event per received piece and one "installing"
// event before the signature check, then installs. With the Linux install step a success ends the
// process, so this comes back only with a failure text (or, should an install step ever return,
// after `restart` ran).
Result<void> desktop_install_update(const ConfigFolder& folder, const UpdaterPluginSettings& plugin,
                                    const EmitUpdateProgress& emit, const std::function<void()>& restart,
                                    std::stop_token stop = {});

}  // namespace tavrix
