#pragma once
// Top-level windows of other programs on the user's X11 display: find one by its class and title,
// and bring it to the front.
//
// Each call opens its own connection to the display named by $DISPLAY and closes it before it
// returns, so the functions keep no state and may run on any thread. Without a display, or when
// the display cannot be reached, there simply is no window.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tavrix::platform {

struct ProgramWindow {
  std::uint32_t id = 0;  // the X11 window id
  bool operator==(const ProgramWindow&) const = default;
};

// Tells whether one name of a window's WM_CLASS (the instance or the class, as its bytes) is the
// program's.
using WindowClassTest = std::function<bool(std::string_view name)>;

// The first client window of the window manager's list (_NET_CLIENT_LIST; the root window's
// children when no window manager keeps one) whose WM_CLASS instance or class name passes
// `class_test` and whose title (_NET_WM_NAME, else WM_NAME) equals `title` without regard to
// ASCII case.
std::optional<ProgramWindow> find_program_window(const WindowClassTest& class_test, std::string_view title);

// The same with a class that the instance or class name equals without regard to ASCII case.
std::optional<ProgramWindow> find_program_window(std::string_view window_class, std::string_view title);

// Restores the window when it is minimised and asks the window manager to activate it
// (_NET_ACTIVE_WINDOW, as a pager would, so focus-stealing prevention lets it through). Without
// a window manager that supports this, the window is raised and given the input focus directly.
// Best effort: nothing is reported, a window that is gone is passed over.
void restore_and_activate_window(ProgramWindow window);

}  // namespace tavrix::platform
