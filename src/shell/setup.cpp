/*
 * Puts the client in the notification area. setup_app builds the tray, installs the permission and
 * navigation hooks on window `main` and starts the address watch. The tray, window and
 * second-instance handlers all either lead to show_main_window or hide `main` instead of closing
 * it.
 */
#include "shell/setup.h"

#include <QWidget>

#include "shell/commands.h"
#include "shell/hooks.h"

namespace tavrix {

Result<void> setup_app(App& app) {
  TrayConfig tray;
  tray.menu = {{"show", "Открыть", true}, {"quit", "Выйти", true}};
  tray.tooltip = app.package_info().name;
  tray.with_default_window_icon = true;
  tray.menu_on_left_click = false;
  tray.on_menu_event = handle_tray_menu_event;
  tray.on_icon_event = handle_tray_icon_event;
  // A tray failure ends setup here, before any web-view hook is installed.
  if (auto r = app.create_tray(tray); !r) return r;

  if (app.window("main")) {
    // Captured by value, so the pre-grant keeps the address in effect at setup even if it changes
    // later.
    std::string origin = server_address_in_effect();
    (void)app.run_on_webview("main", [origin](Window& w) { install_permission_handlers(w, origin); });
  }
  if (app.window("main")) {
    (void)app.run_on_webview("main", [&app](Window& w) { install_navigation_handlers(app, w); });
  }
  // The main window lives until the client ends (closing it only hides it).
  if (Window* main = app.window("main")) watch_server_address(app, main->widget());
  request_windows_microphone_access();
  return ok_result();
}

void show_main_window(App& app) {
  Window* main = app.window("main");
  if (!main) return;
  main->show();
  main->unminimize();
  main->set_focus();
}

void handle_tray_menu_event(App& app, const std::string& id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void handle_tray_icon_event(App& app, const TrayIconEvent& event) {
  // Only the left button's release shows the window, and because menu_on_left_click is off, a left
  // click opens no menu.
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::ButtonState::Up)
    show_main_window(app);
}

void handle_window_event(Window& window, WindowEvent& event) {
  if (window.label() == "main" && event.kind == WindowEvent::Kind::CloseRequested) {
    event.prevent_close();
    window.hide();
  }
}

void on_second_instance(App& app, std::vector<std::string>, std::string) { show_main_window(app); }

}  // namespace tavrix
