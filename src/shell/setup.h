#pragma once
// Setup, tray and main-window behaviour: the client lives in the notification area. Everything
// here runs on the event-loop thread.
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/window.h"

class QObject;

namespace tavrix {

// The setup hook: tray menu and icon, the web-view hooks on `main`, the consent step.
Result<void> setup_app(App& app);
// Shows, unminimises and focuses window `main`; does nothing when it does not exist.
void show_main_window(App& app);
void handle_tray_menu_event(App& app, const std::string& id);
void handle_tray_icon_event(App& app, const TrayIconEvent& event);
// Close-to-tray for `main`; every other window closes normally.
void handle_window_event(Window& window, WindowEvent& event);
void on_second_instance(App& app, std::vector<std::string> args, std::string cwd);
// Tells the pages whether they may call whenever the saved address files change on disk; the
// watch lives as long as `owner`.
void watch_server_address(App& app, QObject* owner);

}  // namespace tavrix
