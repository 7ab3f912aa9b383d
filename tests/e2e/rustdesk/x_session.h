#pragma once
// A private X11 desktop for one test: an Xvfb display on a number the server picks itself (so
// parallel tests never collide) and the openbox window manager on it. Both are stopped by PID
// when the session ends.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tavrix::test {

class XSession {
 public:
  XSession();  // starts both and waits until the window manager runs; throws on failure
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::string display_;
};

// What the window manager reports as the active window (root property _NET_ACTIVE_WINDOW).
std::optional<std::uint32_t> active_window();

// Whether the window is mapped and visible (not minimised, not withdrawn).
bool window_is_viewable(std::uint32_t window);

}  // namespace tavrix::test
