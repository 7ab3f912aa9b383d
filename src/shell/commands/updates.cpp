// The update commands over the updater (src/updater) and the server's update source
// (server/update_commands.h): the plugin's settings come from the built-in configuration, the
// progress goes out as a page event to every window, and the install step ends the client.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "server/update_commands.h"
#include "shell/commands.h"

namespace tavrix {

namespace {

// Runs `fn` on the event loop and waits a short while for it; a busy loop must not keep the
// update from going ahead.
void on_loop_briefly(App& app, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  app.post([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (app.on_event_loop_thread()) return;
  (void)finished.wait_for(std::chrono::seconds(2));  // a timed-out step is only skipped
}

// Runs before the installer is started: the windows go away first, so nothing of the old client
// is left on screen while the installer works. Notes which windows it hid in `hidden`.
void close_client_before_install(App& app, std::shared_ptr<std::vector<std::string>> hidden) {
  on_loop_briefly(app, [&app, hidden] {
    for (Window* w : app.windows()) {
      if (!w->is_visible()) continue;
      hidden->push_back(w->label());
      w->hide();
    }
  });
}

// The installer did not start, so the client stays: the windows it hid come back, with the
// banner that offers to try again.
void reopen_client_after_failed_install(App& app, std::shared_ptr<std::vector<std::string>> hidden) {
  on_loop_briefly(app, [&app, hidden] {
    for (const auto& label : *hidden)
      if (Window* w = app.window(label)) w->show();
    hidden->clear();
  });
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
  auto hidden = std::make_shared<std::vector<std::string>>();
  s.hooks.before_exit = [&app, hidden] { close_client_before_install(app, hidden); };
  s.hooks.start_failed = [&app, hidden] { reopen_client_after_failed_install(app, hidden); };
  // The installer is started held and runs once the client has ended the way "Выйти" ends it:
  // the plugins' exit steps, the tray, the tasks, and the web engine's shutdown, which writes the
  // profile (a session the user just logged in to) to disk. A start that fails is still answered
  // to the page, and the client stays.
  s.hooks.launch = [&app](const std::string& program, const std::vector<std::string>& args) {
    return app.run_after_exit(program, args);
  };
  s.hooks.exit_process = [&app] { app.exit(0); };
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
    app.emit_event(kUpdateProgressEvent, nlohmann::ordered_json::parse(write_json(p)));
  };
  // The client is ending under a successful install: the page gets no answer. The call waits
  // until quitting stops the tasks.
  auto restart = [stop] {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
  };
  return tavrix::desktop_install_update(platform::app_config_dir(), updater_settings(app), send_progress, restart,
                                       stop);
}

}  // namespace tavrix
