#pragma once
// The web-view hooks of window `main` and the page-load hook (hooks.cpp; built with the page
// scripts). Setup installs the first two once; the page-load hook runs at every page load.
#include <string>

#include "framework/app.h"
#include "framework/window.h"

namespace tavrix {

// Pre-grants microphone, camera and autoplay for `origin` and answers media permission requests.
void install_permission_handlers(Window& window, const std::string& origin);
// The navigation guard.
void install_navigation_handlers(App& app, Window& window);
// Evaluates the page scripts of the window's label.
void inject_page_scripts(Window& window, const PageLoadEvent& event);

}  // namespace tavrix
