// The call window: a generated page in a small window of its own whose buttons drive the call
// controller of the page in window `main`.
#include <QUrl>

#include "shell/commands.h"
#include "shell/core/call_window_page.h"

namespace tavrix {

Result<void> open_call_window(App& app, std::optional<std::string> path, std::optional<std::string> mode,
                              std::optional<std::string> title, std::optional<std::string> subtitle) {
  const std::string url = call_window_url(path, mode, title, subtitle);
  if (Window* call = app.window(kCallWindowLabel)) {
    // The host loads the new page itself: the web engine refuses a page's own navigation to a
    // data: URL, and only a page the host loaded counts as one of the program's own pages. The
    // new page replaces the old one in the history too: an earlier page gone back to would no
    // longer count as one of the program's own, and its buttons and × would do nothing.
    call->navigate(url, true, true);
    call->show();
    call->unminimize();
    call->set_focus();
    return ok_result();
  }
  const QUrl parsed = QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid()) return make_error("invalid call window url: " + parsed.errorString().toStdString());

  WindowConfig config;
  config.label = kCallWindowLabel;
  config.url = url;
  config.title = kCallWindowTitle;
  config.width = 430;
  config.height = 720;
  config.min_width = 360;
  config.min_height = 560;
  config.resizable = true;
  config.decorations = true;
  config.center = true;
  // No profile folder and no browser arguments: the framework's default (off-the-record) profile.
  auto created = app.create_window(config);
  if (!created) return make_error(created.error());
  (*created)->set_focus();
  return ok_result();
}

Result<void> close_call_window(App& app) {
  if (Window* call = app.window(kCallWindowLabel)) call->close();
  return ok_result();
}

Result<void> call_window_action(App& app, std::string action) {
  const CallWindowActionPlan plan = call_window_action_plan(action);
  if (plan.main_script)
    if (Window* main = app.window("main")) main->eval(*plan.main_script);
  if (plan.close_call_window)
    if (Window* call = app.window(kCallWindowLabel)) call->close();
  return ok_result();
}

}  // namespace tavrix
