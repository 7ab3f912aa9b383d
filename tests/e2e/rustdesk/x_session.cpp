/*
 * Provides an X11 desktop for tests. The XSession constructor either reuses DISPLAY when
 * TAVRIX_E2E_DIR is also set, or starts Xvfb (up to three tries) and then openbox and exports
 * DISPLAY. Either way it blocks until a window manager both announces itself and reparents a probe
 * window, and the destructor kills what it started. The helpers each open and close their own xcb
 * connection to DISPLAY, so no connection is shared or held open. active_window reads a root
 * property, and window_is_viewable reads a window's attributes.
 */
#include "e2e/rustdesk/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrix::test {
namespace {

// argv is taken by value so the strings outlive the char pointers. posix_spawnp searches PATH, and
// a failure throws.
pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return pid;
}

// PIDs of zero or below stand for a process that never started and are ignored. waitpid reaps the
// killed child.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Root window property as 32-bit values, read with our own connection to the test's display.
std::optional<std::vector<std::uint32_t>> root_property(const char* name) {
  // A null display name connects to DISPLAY, which XSession has set.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::optional<std::vector<std::uint32_t>> out;
  if (!xcb_connection_has_error(c)) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // only_if_exists is 1, so an unknown name gives XCB_ATOM_NONE instead of creating the atom.
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (a != nullptr && a->atom != XCB_ATOM_NONE) {
      // The length is counted in 32-bit units, so at most 1024 values are read. Only format-32
      // properties are accepted.
      auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, root, a->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
      if (p != nullptr && p->type != XCB_ATOM_NONE && p->format == 32) {
        auto* v = static_cast<std::uint32_t*>(xcb_get_property_value(p));
        // The value length is in bytes, so dividing by 4 gives the number of 32-bit values.
        out.emplace(v, v + xcb_get_property_value_length(p) / 4);
      }
      // free of a null pointer does nothing, so both replies can be freed whatever the outcome.
      std::free(p);
    }
    std::free(a);
  }
  xcb_disconnect(c);
  return out;
}

// Openbox announces itself before it handles map requests, and a window mapped in between stays
// unmanaged for good. A probe window that gets reparented shows that it is really at work.
bool window_manager_manages_windows() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool managed = false;
  if (!xcb_connection_has_error(c)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // A 10×10 probe window with StructureNotify selected, so the ReparentNotify the window manager
    // causes is delivered to this connection.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(c, w);
    xcb_flush(c);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!managed && std::chrono::steady_clock::now() < deadline) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        // Masking with 0x7F clears the bit X sets on events sent with SendEvent.
        if ((e->response_type & 0x7F) == XCB_REPARENT_NOTIFY) managed = true;
        std::free(e);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Destroyed so the probe does not remain on the desktop.
    xcb_destroy_window(c, w);
    xcb_flush(c);
  }
  xcb_disconnect(c);
  return managed;
}


// Starts Xvfb and answers its display once a client can connect, or "" when it did not come up.
std::string start_xvfb(pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // Only the read end is close-on-exec. Xvfb inherits the write end and is told its number through
  // -displayfd.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
  // Closing the parent's write end lets read see end-of-file if Xvfb exits without writing.
  close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  // Each byte is awaited for up to 10 s, and reading stops at a newline, end-of-file, an error or
  // a timeout. For example, "42\n" gives ":42".
  while (poll(&pfd, 1, 10000) > 0) {
    char ch;
    if (read(fds[0], &ch, 1) != 1 || ch == '\n') break;
    number.push_back(ch);
  }
  close(fds[0]);
  if (number.empty()) return "";
  const std::string display = ":" + number;
  // Parallel servers scanning for a free number can collide; only a connection proves ours won.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop also stops as soon as Xvfb has exited, since waitpid then answers its PID.
  while (std::chrono::steady_clock::now() < deadline && waitpid(pid, nullptr, WNOHANG) == 0) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const bool up = !xcb_connection_has_error(c);
    xcb_disconnect(c);
    if (up) return display;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

}  // namespace

XSession::XSession() {
  // Reuses the caller's display; no Xvfb or openbox is started here.
  if (std::getenv("TAVRIX_E2E_DIR") != nullptr && std::getenv("DISPLAY") != nullptr) {
    display_ = std::getenv("DISPLAY");
    wait_for_window_manager();
    return;
  }
  for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) {
    display_ = start_xvfb(xvfb_);
    // A failed try's Xvfb is killed before the next try.
    if (display_.empty()) stop(xvfb_);
  }
  if (display_.empty()) throw std::runtime_error("Xvfb did not start");
  // Later xcb_connect(nullptr) calls and every spawned program use this display.
  setenv("DISPLAY", display_.c_str(), 1);
  // --sm-disable keeps openbox from looking for a session manager.
  openbox_ = spawn({"openbox", "--sm-disable"});
  wait_for_window_manager();
}

void XSession::wait_for_window_manager() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each pass opens fresh connections for both checks.
  while (!root_property("_NET_SUPPORTING_WM_CHECK") || !window_manager_manages_windows()) {
    if (std::chrono::steady_clock::now() > deadline) {
      const bool announced = root_property("_NET_SUPPORTING_WM_CHECK").has_value();
      // A non-positive openbox_ means this session did not start openbox, and it is reported as
      // running. Both processes are stopped here because a throwing constructor never runs the
      // destructor.
      const bool running = openbox_ <= 0 || waitpid(openbox_, nullptr, WNOHANG) == 0;
      stop(openbox_);
      stop(xvfb_);
      throw std::runtime_error("no window manager at work on " + display_ + (running ? " (running" : " (exited") +
                               (announced ? ", announced)" : ", not announced)"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

XSession::~XSession() {
  stop(openbox_);
  stop(xvfb_);
}

std::optional<std::uint32_t> active_window() {
  auto v = root_property("_NET_ACTIVE_WINDOW");
  // A zero value means no window is active.
  if (!v || v->empty() || (*v)[0] == 0) return std::nullopt;
  return (*v)[0];
}

bool window_is_viewable(std::uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool viewable = false;
  if (!xcb_connection_has_error(c)) {
    auto* r = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    // In X, viewable requires the window and all its ancestors to be mapped, so a minimised,
    // unmapped window counts as not viewable.
    viewable = r != nullptr && r->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(r);
  }
  xcb_disconnect(c);
  return viewable;
}

}  // namespace tavrix::test
