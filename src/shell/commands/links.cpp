// Links, notifications and hiding to the tray.
#include "base/text.h"
#include "framework/plugins.h"
#include "shell/commands.h"
#include "shell/core/links.h"
#include "shell/setup.h"

namespace tavrix {

// Hides the window rather than minimizing it; the page always gets success.
Result<void> minimize_to_tray(Window& window) {
  window.hide();
  return ok_result();
}

void show_desktop_push(App& app, DesktopPushPayload payload, NotificationPlugin::Done done) {
  std::optional<MainWindowLook> look;
  // The main window's focus, visibility and minimized state feed the decision; with no main
  // window, look stays empty.
  if (Window* main = app.window("main")) look = MainWindowLook{main->is_focused(), main->is_visible(), main->is_minimized()};
  const auto notice = desktop_push_notice(payload, look);
  // No notice for this payload and look: answered as success without showing anything.
  if (!notice) return done(ok_result());
  auto* notifications = app.plugin<NotificationPlugin>();
  if (!notifications) return done(make_error("the notification plugin is not registered"));
  notifications->show(notice->title, notice->body, std::move(done));
}

Result<void> open_desktop_link(App& app, std::optional<std::string> href) {
  show_main_window(app);
  Window* main = app.window("main");
  if (!main || !href) return ok_result();
  // The link is trimmed first, then checked against the server address and the main page's
  // committed URL; a rejected link is dropped with a success answer.
  const std::string link(trim_unicode_whitespace(*href));
  if (is_desktop_link_accepted(link, server_address_in_effect(), main->committed_url()))
    main->eval(desktop_link_script(link));
  return ok_result();
}

Result<void> open_external_url(App& app, std::string url) {
  const auto accepted = accepted_external_url(url);
  if (!accepted) return make_error(kOnlyHttpLinks);
  auto* opener = app.plugin<OpenerPlugin>();
  if (!opener) return make_error("the opener plugin is not registered");
  return opener->open_url(*accepted);
}

}  // namespace tavrix
