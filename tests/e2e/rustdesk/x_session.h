#pragma once
// A private X11 desktop for one test. Inside the shared test environment (tests/support/e2e_env.py,
// which CTest runs these tests in) that is the environment's own display and window manager;
// run on its own, the test starts an Xvfb display on a number the server picks itself (so
// parallel tests never collide) and openbox on it, and stops both by PID when the session ends.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tavrix::test {

class XSession {
 public:
  XSession();  // waits until a window manager manages windows; throws on failure
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }

 private:
  void wait_for_window_manager();

  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::string display_;
};

// What the window manager reports as the active window (root property _NET_ACTIVE_WINDOW).
std::optional<std::uint32_t> active_window();

// Whether the window is mapped and visible (not minimised, not withdrawn).
bool window_is_viewable(std::uint32_t window);

}  // namespace tavrix::test
