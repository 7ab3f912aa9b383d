// A stand-in for the RustDesk program in the remote-support tests. It answers the same command
// line the client uses and records every start, so a test can see what the client did:
//
//   fake_rustdesk --get-id       prints an answer (by default noise lines and an ID) and exits
//   fake_rustdesk                opens a real X11 window like RustDesk's main window and stays;
//                                as GTK does for RustDesk, the window's WM_CLASS comes from the name
//                                the program was started by: instance = that file name, class =
//                                the same with its first letter upper-cased
//   fake_rustdesk --connect ID   records the ID and exits
//
// Behaviour comes from the file "<own executable>.conf" (key=value lines; values take \n, \r,
// \t, \\ and \xHH escapes), so copies placed in different folders behave differently:
//   id-stdout[.N], id-stderr[.N], id-exit[.N]  what run N (1-based) of --get-id prints and exits with
//   id-hang=1                                  --get-id never ends
//   window=none                                start without a window (and stay)
//   window-iconic=1                            the window starts minimised
//   window-delay-ms=N                          wait before the window opens
//
// Records go to $FAKE_RUSTDESK_STATE (when set): for every start, run-<pid> holding the
// executable's path and the arguments, each ended by a NUL byte; for a window, window-<pid>
// holding its id in decimal once the window manager lists it; fds-<pid> holding a line
// "<number> <what it refers to>" for each descriptor it was started with; get-id runs are counted
// in "<executable>.count".
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    if (c == 'n') out.push_back('\n');
    else if (c == 'r') out.push_back('\r');
    else if (c == 't') out.push_back('\t');
    else if (c == 'x' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

std::map<std::string, std::string> read_conf(const fs::path& exe) {
  std::map<std::string, std::string> conf;
  std::ifstream in(exe.string() + ".conf");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    conf[line.substr(0, eq)] = unescape(line.substr(eq + 1));
  }
  return conf;
}

std::string lookup(const std::map<std::string, std::string>& conf, const std::string& key, int run,
                   const std::string& fallback) {
  if (auto it = conf.find(key + "." + std::to_string(run)); it != conf.end()) return it->second;
  if (auto it = conf.find(key); it != conf.end()) return it->second;
  return fallback;
}

// Written under a temporary name and renamed, so a test never reads half a record.
void write_record(const std::string& name, const std::string& content) {
  const char* dir = std::getenv("FAKE_RUSTDESK_STATE");
  if (dir == nullptr) return;
  fs::path target = fs::path(dir) / name;
  fs::path temp = fs::path(dir) / ("." + name + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary);
    out << content;
  }
  fs::rename(temp, target);
}

// The descriptors this process was started with, read before it opens anything itself. The
// listing's own descriptor is closed again by the time its entry is read, so it is not among them.
std::string inherited_descriptors() {
  std::vector<int> numbers;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) numbers.push_back(std::stoi(entry.path().filename().string()));
  std::sort(numbers.begin(), numbers.end());
  std::string listing;
  for (int fd : numbers) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec) listing += std::to_string(fd) + ' ' + target.string() + '\n';
  }
  return listing;
}

int next_run_number(const fs::path& exe) {
  fs::path counter = exe.string() + ".count";
  int n = 0;
  {
    std::ifstream in(counter);
    in >> n;
  }
  std::ofstream(counter) << n + 1;
  return n + 1;
}

[[noreturn]] void sleep_forever() {
  for (;;) pause();
}

void set_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, int format,
                  const void* data, std::uint32_t count) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, static_cast<std::uint8_t>(format), count, data);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

// GTK's program name is the last component of argv[0], and its program class that name with the
// first letter in ASCII upper case.
std::string gtk_wm_class(const std::string& started_as) {
  std::string instance = fs::path(started_as).filename().string();
  std::string klass = instance;
  if (!klass.empty() && klass[0] >= 'a' && klass[0] <= 'z') klass[0] = static_cast<char>(klass[0] - 'a' + 'A');
  return instance + '\0' + klass + '\0';
}

int show_window(const std::map<std::string, std::string>& conf, const std::string& started_as) {
  if (lookup(conf, "window", 0, "") == "none") sleep_forever();
  if (auto delay = lookup(conf, "window-delay-ms", 0, ""); !delay.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(delay)));
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "fake rustdesk: no display\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;

  xcb_window_t w = xcb_generate_id(c);
  std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 320, 240, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const std::string wm_class = gtk_wm_class(started_as);
  set_property(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class.data(), static_cast<std::uint32_t>(wm_class.size()));
  const std::string title = "RustDesk";
  set_property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.data(), static_cast<std::uint32_t>(title.size()));
  set_property(c, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8, title.data(),
               static_cast<std::uint32_t>(title.size()));
  if (lookup(conf, "window-iconic", 0, "") == "1") {
    // WM_HINTS: flags = StateHint, initial_state = IconicState.
    std::uint32_t hints[9] = {2, 0, 3, 0, 0, 0, 0, 0, 0};
    set_property(c, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, hints, 9);
  }
  // The client finds windows through the window manager's client list; a window counts as shown
  // once it is there, which comes after the manager has reparented or mapped it. Without a manager
  // that keeps such a list, the map or reparent itself is what a lookup can see.
  const xcb_atom_t client_list = atom(c, "_NET_CLIENT_LIST");
  const std::uint32_t root_events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, root_events);
  xcb_map_window(c, w);
  xcb_flush(c);

  auto listed = [&]() -> std::optional<bool> {
    auto reply = xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, client_list, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr);
    if (!reply || reply->type == XCB_ATOM_NONE) {
      std::free(reply);
      return std::nullopt;
    }
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    const int n = xcb_get_property_value_length(reply) / static_cast<int>(sizeof(xcb_window_t));
    const bool found = std::find(ids, ids + n, w) != ids + n;
    std::free(reply);
    return found;
  };
  bool recorded = false;
  bool dealt_with = false;
  auto record = [&] {
    if (recorded || !dealt_with) return;
    if (client_list != XCB_ATOM_NONE) {
      if (auto in_list = listed(); in_list && !*in_list) return;
    }
    write_record("window-" + std::to_string(getpid()), std::to_string(w));
    recorded = true;
  };
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    const auto type = event->response_type & 0x7F;
    std::free(event);
    if (type == XCB_MAP_NOTIFY || type == XCB_REPARENT_NOTIFY) dealt_with = true;
    if (type == XCB_MAP_NOTIFY || type == XCB_REPARENT_NOTIFY || type == XCB_PROPERTY_NOTIFY) record();
  }
  return 0;  // the display went away
}

}  // namespace

int main(int argc, char** argv) {
  const std::string descriptors = inherited_descriptors();
  write_record("fds-" + std::to_string(getpid()), descriptors);
  fs::path exe = fs::read_symlink("/proc/self/exe");
  std::string record = exe.string() + '\0';
  for (int i = 1; i < argc; ++i) record += std::string(argv[i]) + '\0';
  write_record("run-" + std::to_string(getpid()), record);

  const auto conf = read_conf(exe);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return show_window(conf, argc > 0 && argv[0][0] != '\0' ? argv[0] : exe.string());
  if (args[0] == "--get-id") {
    const int run = next_run_number(exe);
    if (lookup(conf, "id-hang", run, "") == "1") sleep_forever();
    std::string out = lookup(conf, "id-stdout", run, "skip loading options\r\nexecuting probe\r\n  987 654 321  \r\n");
    std::string err = lookup(conf, "id-stderr", run, "");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return std::stoi(lookup(conf, "id-exit", run, "0"));
  }
  if (args[0] == "--connect") return args.size() == 2 ? 0 : 2;
  std::fprintf(stderr, "fake rustdesk: unknown arguments\n");
  return 2;
}
