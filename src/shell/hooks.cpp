// Placeholder: the web-view hooks and page scripts are installed by the page-scripts subsystem,
// which replaces this file.
#include "shell/hooks.h"

namespace tavrix {

void install_permission_handlers(Window&, const std::string&) {}
void install_navigation_handlers(App&, Window&) {}
void inject_page_scripts(Window&, const PageLoadEvent&) {}

}  // namespace tavrix
