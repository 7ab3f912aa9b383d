// XCB rather than Xlib: Xlib reports protocol errors through one process-wide handler whose
// default ends the process, and a window that closes between listing and reading its properties
// is an everyday event here. XCB hands each error back with its own reply.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/program_window.h"

namespace tavrix::platform {
namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

class Connection {
 public:
  Connection() {
    int screen_number = 0;
    conn_ = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; it.rem > 0 && i < screen_number; ++i) xcb_screen_next(&it);
    if (it.rem > 0) root_ = it.data->root;
  }
  ~Connection() { xcb_disconnect(conn_); }  // also right for a connection in the error state
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool usable() const { return root_ != XCB_NONE; }
  xcb_connection_t* get() const { return conn_; }
  xcb_window_t root() const { return root_; }

  xcb_atom_t atom(const char* name) const {
    auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
};

xcb_get_property_cookie_t ask_property(const Connection& c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  return xcb_get_property(c.get(), 0, w, property, type, 0, 1 << 16);
}

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::string bytes;
};

std::optional<Property> take_property(const Connection& c, xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c.get(), cookie, &error));
  std::free(error);  // a window that has gone away simply has no properties
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  const int length = xcb_get_property_value_length(reply.get());
  const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
  return Property{reply->type, std::string(value, static_cast<std::size_t>(length))};
}

std::vector<xcb_window_t> windows_of(const Property& p) {
  std::vector<xcb_window_t> out(p.bytes.size() / sizeof(xcb_window_t));
  std::memcpy(out.data(), p.bytes.data(), out.size() * sizeof(xcb_window_t));
  return out;
}

std::vector<xcb_window_t> client_windows(const Connection& c) {
  if (xcb_atom_t list = c.atom("_NET_CLIENT_LIST"); list != XCB_ATOM_NONE) {
    auto p = take_property(c, ask_property(c, c.root(), list, XCB_ATOM_WINDOW));
    if (p) return windows_of(*p);
  }
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), c.root()), nullptr));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  return {children, children + xcb_query_tree_children_length(tree.get())};
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool class_matches(const std::string& wm_class, const WindowClassTest& class_test) {
  // WM_CLASS holds two NUL-terminated names: the instance, then the class.
  std::size_t start = 0;
  while (start < wm_class.size()) {
    std::size_t end = wm_class.find('\0', start);
    if (end == std::string::npos) end = wm_class.size();
    if (class_test(std::string_view(wm_class).substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char ch : bytes) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

void send_client_message(const Connection& c, xcb_window_t window, xcb_atom_t type, std::uint32_t d0,
                         std::uint32_t d1, std::uint32_t d2) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  event.data.data32[0] = d0;
  event.data.data32[1] = d1;
  event.data.data32[2] = d2;
  xcb_send_event(c.get(), 0, c.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
}

bool window_manager_supports(const Connection& c, xcb_atom_t feature) {
  xcb_atom_t supported = c.atom("_NET_SUPPORTED");
  if (supported == XCB_ATOM_NONE || feature == XCB_ATOM_NONE) return false;
  auto p = take_property(c, ask_property(c, c.root(), supported, XCB_ATOM_ATOM));
  if (!p) return false;
  for (xcb_atom_t a : windows_of(*p)) {
    if (a == feature) return true;
  }
  return false;
}

}  // namespace

std::optional<ProgramWindow> find_program_window(std::string_view window_class, std::string_view title) {
  return find_program_window([window_class](std::string_view name) { return equal_ignoring_ascii_case(name, window_class); },
                             title);
}

std::optional<ProgramWindow> find_program_window(const WindowClassTest& class_test, std::string_view title) {
  Connection c;
  if (!c.usable()) return std::nullopt;
  const xcb_atom_t net_wm_name = c.atom("_NET_WM_NAME");
  const xcb_atom_t utf8 = c.atom("UTF8_STRING");
  const std::vector<xcb_window_t> windows = client_windows(c);

  // All requests first, then all replies: one round trip for the whole list.
  struct Pending {
    xcb_get_property_cookie_t wm_class, net_name, wm_name;
  };
  std::vector<Pending> pending;
  pending.reserve(windows.size());
  for (xcb_window_t w : windows) {
    pending.push_back({ask_property(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING),
                       ask_property(c, w, net_wm_name, utf8),
                       ask_property(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY)});
  }
  std::optional<ProgramWindow> found;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // Every reply is taken, also after a match, so that none is left behind on the connection.
    auto wm_class = take_property(c, pending[i].wm_class);
    auto net_name = take_property(c, pending[i].net_name);
    auto wm_name = take_property(c, pending[i].wm_name);
    if (found || !wm_class || !class_matches(wm_class->bytes, class_test)) continue;
    std::string name;
    if (net_name) {
      name = net_name->bytes;
    } else if (wm_name) {
      name = wm_name->type == XCB_ATOM_STRING ? latin1_to_utf8(wm_name->bytes) : wm_name->bytes;
    } else {
      continue;
    }
    if (equal_ignoring_ascii_case(name, title)) found = ProgramWindow{windows[i]};
  }
  return found;
}

void restore_and_activate_window(ProgramWindow window) {
  Connection c;
  if (!c.usable()) return;
  // A minimised (iconic) window is restored by mapping it again (ICCCM); for a window that is
  // already shown this does nothing.
  xcb_map_window(c.get(), window.id);
  const xcb_atom_t active = c.atom("_NET_ACTIVE_WINDOW");
  if (window_manager_supports(c, active)) {
    // Source indication 2: the request comes on the user's behalf, as from a pager or taskbar.
    send_client_message(c, window.id, active, 2, XCB_CURRENT_TIME, XCB_NONE);
  } else {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c.get(), window.id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(c.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window.id, XCB_CURRENT_TIME);
  }
  // A round trip makes sure the server has the requests before the connection closes.
  Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
}

}  // namespace tavrix::platform
