// The update commands over the updater (src/updater) and the server's update source
// (server/update_commands.h): the plugin's settings come from the built-in configuration, the
// progress goes out as a page event to every window, and the install step ends the client.
#include <chrono>
#include <future>
#include <memory>

#include "platform/paths.h"
#include "server/update_commands.h"
#include "shell/commands.h"

namespace tavrix {

namespace {

// Runs before the installer starts: the windows and the tray go away first, so nothing of the
// old client is left on screen while the installer works. Waits a short while for the event
// loop; a busy loop must not keep the update from going ahead.
void close_client_before_install(App& app) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  app.post([&app, done] {
    for (Window* w : app.windows()) w->hide();
    done->set_value();
  });
  if (app.on_event_loop_thread()) return;
  (void)finished.wait_for(std::chrono::seconds(2));  // a timed-out clean-up only skips hiding
}

UpdaterPluginSettings updater_settings(App& app) {
  const nlohmann::json& u = app.config().updater;
  UpdaterPluginSettings s;
  if (auto e = u.find("endpoints"); e != u.end() && e->is_array())
    for (const auto& url : *e)
      if (url.is_string()) s.endpoints.push_back(url.get<std::string>());
  if (auto k = u.find("pubkey"); k != u.end() && k->is_string()) s.pubkey = k->get<std::string>();
  if (auto w = u.find("windows"); w != u.end() && w->is_object())
    if (auto m = w->find("installMode"); m != w->end() && m->is_string()) s.install_mode = m->get<std::string>();
  s.current_version = app.package_info().version.to_string();
  const auto& args = app.arguments();
  if (args.size() > 1) s.client_args.assign(args.begin() + 1, args.end());
  s.hooks.before_exit = [&app] { close_client_before_install(app); };
  return s;
}

}  // namespace

// The updater's commands are not open to pages; the client uses the updater natively only.
void configure_updater_plugin(UpdaterPlugin&) {}

Result<std::optional<DesktopUpdateInfo>> desktop_check_for_update(App& app, std::stop_token stop) {
  return tavrix::desktop_check_for_update(platform::app_config_dir(), updater_settings(app), stop);
}

Result<void> desktop_install_update(App& app, std::string window_label, std::stop_token stop) {
  (void)window_label;  // the event goes to every page of every window, not only the caller's
  auto send_progress = [&app](const DesktopUpdateProgress& p) {
    app.emit_event(kUpdateProgressEvent, nlohmann::json::parse(write_json(p)));
  };
  // With the Linux install step a successful install ends the process before this could run.
  auto restart = [] {};
  return tavrix::desktop_install_update(platform::app_config_dir(), updater_settings(app), send_progress, restart,
                                       stop);
}

}  // namespace tavrix
