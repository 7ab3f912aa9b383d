#include "platform/opengl_renderer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/replace_file.h"

extern char** environ;

namespace tavrix::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxAnswer = 512;  // without the line end
constexpr std::string_view kMemoFormat = "tavrix-desktop opengl renderer 2\n";
constexpr std::size_t kMaxMemoBytes = 512 * 1024;
constexpr std::size_t kMaxMapsBytes = 4 * 1024 * 1024;

// ---------------------------------------------------------------- what the answer depends on

// What changes when the file at `path` is replaced, rewritten, touched or removed, as one line.
std::string identity_line(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "absent " + path + "\n";
  auto ns = [](const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  return "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) +
         " " + std::to_string(st.st_size) + " " + ns(st.st_mtim) + " " + ns(st.st_ctim) + " " + path + "\n";
}
constexpr int kIdentityFields = 7;  // "file", device, inode, mode, size, modified, changed

bool one_line(std::string_view text) { return text.find('\n') == std::string_view::npos; }

// The X server behind $DISPLAY, for a display on this machine: each server start makes its socket
// anew, so another server on the same number, or the same one restarted, has another identity.
// None for a display over the network (asked at every start).
std::optional<std::string> display_identity() {
  const char* value = std::getenv("DISPLAY");
  if (value == nullptr) return std::nullopt;
  const std::string_view display(value);
  const auto colon = display.rfind(':');
  if (colon == std::string_view::npos || !one_line(display)) return std::nullopt;
  const auto host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  const auto number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
  if (number.empty() || number.size() > 9 ||
      !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  const std::string socket = "/tmp/.X11-unix/X" + std::string(number);
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return "display " + std::string(display) + "\n" + identity_line(socket);
}

// Variables an OpenGL driver or its loader reads: Mesa's, the GL dispatch's and the vendors' own,
// the dynamic loader's, and Mesa's per-option overrides, which are named in lower case
// (force_gl_renderer).
bool driver_setting(std::string_view name) {
  if (!name.empty() && std::none_of(name.begin(), name.end(), [](unsigned char c) { return std::isupper(c); }))
    return true;
  static constexpr std::string_view prefixes[] = {
      "MESA", "LIBGL", "GALLIUM", "LP_", "SOFTPIPE", "__GL", "__EGL", "__NV", "NV_", "DRI", "GBM", "EGL",
      "GLX", "VK_", "ZINK", "RADV", "RADEON", "AMD_", "R600", "INTEL", "IRIS", "NOUVEAU", "ST_", "NIR_",
      "LD_", "HOME"};
  return std::any_of(std::begin(prefixes), std::end(prefixes), [&](std::string_view p) { return name.starts_with(p); });
}

// The driver settings as one digest: the memo holds no values (a proxy's password is no driver's).
std::string environment_digest() {
  std::vector<std::string_view> settings;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (driver_setting(entry.substr(0, entry.find('=')))) settings.push_back(entry);
  }
  std::sort(settings.begin(), settings.end());
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (auto entry : settings) {
    for (unsigned char c : entry) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ 0) * 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("settings ") + text + "\n";
}

// Mesa's configuration files, where a driver option can be set as in the environment.
std::string driver_configuration() {
  std::vector<std::string> paths = {"/etc/drirc", "/usr/share/drirc.d"};
  if (auto home = home_dir()) paths.push_back((*home / ".drirc").string());
  if (DIR* dir = ::opendir("/usr/share/drirc.d")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') paths.push_back(std::string("/usr/share/drirc.d/") + entry->d_name);
    ::closedir(dir);
  }
  std::sort(paths.begin(), paths.end());
  std::string lines;
  for (const auto& p : paths)
    if (one_line(p)) lines += identity_line(p);
  return lines;
}

// The start of a memo for this display and these settings; none when the display is not one the
// answer can be remembered for.
std::optional<std::string> memo_head() {
  auto display = display_identity();
  if (!display) return std::nullopt;
  return std::string(kMemoFormat) + *display + environment_digest() + driver_configuration();
}

// At most `limit` bytes of a regular file. What lies at `path` is not trusted to be one: a link
// is not followed (the name is the client's alone), and a FIFO or device is opened without
// waiting for a writer and then left unread.
bool read_regular_file(const char* path, std::size_t limit, std::string& text) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) ok = false;
  }
  ::close(fd);
  return ok;
}

// The path of an identity line when it still describes its file; none for any other line.
std::optional<std::string> unchanged_path(std::string_view line) {
  std::size_t path_at = std::string_view::npos;
  if (line.starts_with("absent ")) {
    path_at = 6;
  } else if (line.starts_with("file ")) {
    path_at = 0;
    for (int field = 0; field < kIdentityFields && path_at != std::string_view::npos; ++field)
      path_at = line.find(' ', path_at + (field > 0));
  }
  if (path_at == std::string_view::npos) return std::nullopt;
  std::string path(line.substr(path_at + 1));
  if (identity_line(path) != std::string(line) + "\n") return std::nullopt;
  return path;
}

// The files whose code is mapped into this process (the program and its libraries: not data such
// as Mesa's shader cache, rewritten as it is used), by their paths; none when one of them was
// replaced while mapped (an upgrade under way: nothing to remember).
std::optional<std::vector<std::string>> mapped_files() {
  std::string maps;
  if (!read_regular_file("/proc/self/maps", kMaxMapsBytes, maps)) return std::nullopt;
  std::vector<std::string> files;
  std::size_t at = 0;
  while (at < maps.size()) {
    auto end = maps.find('\n', at);
    if (end == std::string::npos) end = maps.size();
    const std::string_view line(maps.data() + at, end - at);
    at = end + 1;
    const auto at_path = line.find(" /");
    const auto perms = line.find(' ');
    if (at_path == std::string_view::npos || perms == std::string_view::npos || perms + 3 >= line.size() ||
        line[perms + 3] != 'x')
      continue;
    const auto path = line.substr(at_path + 1);
    // Shared memory shows as a removed file of its own name: no file at all.
    if (path.starts_with("/memfd:") || path.starts_with("/SYSV") || path.starts_with("/dev/")) continue;
    if (path.ends_with(" (deleted)")) return std::nullopt;
    files.emplace_back(path);
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// The name a memo holds when its whole key is there and still holds; none otherwise (no memo,
// one cut short or garbled, one whose list of what it depends on is not whole, or something
// changed). The list is whole when it has as many lines as it says and names every file mapped
// into this process (the child it came from had them all, and more).
std::optional<std::string> remembered_renderer(const fs::path& memo, const std::string& head) {
  std::string text;
  if (!read_regular_file(memo.c_str(), kMaxMemoBytes, text) || !text.starts_with(head) || !text.ends_with('\n'))
    return std::nullopt;
  std::vector<std::string_view> lines;
  for (std::size_t at = head.size(); at < text.size();) {
    const auto end = text.find('\n', at);
    lines.emplace_back(text.data() + at, end - at);
    at = end + 1;
  }
  constexpr std::string_view kDepends = "depends ";
  constexpr std::string_view kRenderer = "renderer ";
  if (lines.size() < 3 || !lines.front().starts_with(kDepends) || lines.back() != "end") return std::nullopt;
  const auto count = lines.front().substr(kDepends.size());
  if (count.empty() || count.size() > 6 || count.front() == '0' ||
      !std::all_of(count.begin(), count.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      std::stoul(std::string(count)) != lines.size() - 3)
    return std::nullopt;
  const std::string_view named = lines[lines.size() - 2];
  if (!named.starts_with(kRenderer)) return std::nullopt;
  std::string renderer(named.substr(kRenderer.size()));
  if (renderer.empty() || renderer.size() > kMaxAnswer) return std::nullopt;
  std::vector<std::string> paths;
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
    auto path = unchanged_path(lines[i]);
    if (!path) return std::nullopt;
    paths.push_back(std::move(*path));
  }
  auto own = mapped_files();
  if (!own) return std::nullopt;
  std::sort(paths.begin(), paths.end());
  if (!std::includes(paths.begin(), paths.end(), own->begin(), own->end())) return std::nullopt;
  return renderer;
}

// What the child writes down once it has its answer.
struct MemoPlan {
  fs::path file;
  std::string head;
  std::vector<std::string> mapped_before;
};

void write_memo(const MemoPlan& plan, const std::string& renderer) {
  auto after = mapped_files();
  if (!after) return;
  std::vector<std::string> paths = *after;
  for (const auto& f : *after)
    if (!std::binary_search(plan.mapped_before.begin(), plan.mapped_before.end(), f))
      paths.push_back(fs::path(f).parent_path().string());
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::string text = plan.head + "depends " + std::to_string(paths.size()) + "\n";
  for (const auto& p : paths) {
    if (!one_line(p)) return;
    text += identity_line(p);
  }
  text += "renderer " + renderer + "\nend\n";
  std::error_code ec;
  fs::create_directories(plan.file.parent_path(), ec);
  // A new file renamed over the name, whatever is there: never written through a link.
  (void)replace_file(plan.file, text, AtPath::name);
}

// ---------------------------------------------------------------- the child

// Runs in the forked child: only what ends in _exit, never back into the parent's code.
[[noreturn]] void report_renderer(int fd, const MemoPlan* plan) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The driver's own messages are not the client's start-up output.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, STDERR_FILENO);
  MemoPlan memo;
  if (plan) {
    memo = *plan;
    if (auto before = mapped_files()) memo.mapped_before = std::move(*before);
    else plan = nullptr;
  }
  // One context on a 1x1 surface draws nothing: llvmpipe's rasteriser threads, one per core,
  // would only compete with the client's own start. The name does not depend on them.
  setenv("LP_NUM_THREADS", "0", /*overwrite=*/0);
  Display* display = XOpenDisplay(nullptr);
  if (!display) _exit(2);
  const int config_attributes[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                                   None};
  int count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), config_attributes, &count);
  if (!configs || count == 0) _exit(3);
  GLXContext context = glXCreateNewContext(display, configs[0], GLX_RGBA_TYPE, nullptr, True);
  if (!context) _exit(4);
  const int pbuffer_attributes[] = {GLX_PBUFFER_WIDTH, 1, GLX_PBUFFER_HEIGHT, 1, None};
  GLXPbuffer surface = glXCreatePbuffer(display, configs[0], pbuffer_attributes);
  if (!glXMakeContextCurrent(display, surface, surface, context)) _exit(5);
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  if (!renderer) _exit(6);
  // The answer ends with a line end: a name cut short by a failure is no answer.
  std::string answer(renderer, std::min(std::strlen(renderer), kMaxAnswer));
  answer.erase(std::remove(answer.begin(), answer.end(), '\n'), answer.end());
  answer += '\n';
  const std::size_t length = answer.size();
  for (std::size_t done = 0; done < length;) {
    ssize_t n = write(fd, answer.data() + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(7);
    done += static_cast<std::size_t>(n);
  }
  // The client goes on with the answer; what it depended on is written down meanwhile.
  close(fd);
  if (plan) write_memo(memo, answer.substr(0, answer.size() - 1));
  _exit(0);
}

}  // namespace

std::optional<fs::path> OpenGlRendererQuery::default_memo() {
  auto dir = app_cache_dir();
  if (!dir) return std::nullopt;
  return *dir / "opengl-renderer";
}

OpenGlRendererQuery OpenGlRendererQuery::start() { return start(default_memo()); }

OpenGlRendererQuery OpenGlRendererQuery::start(const std::optional<fs::path>& memo) {
  std::optional<MemoPlan> plan;
  if (memo) {
    if (auto head = memo_head()) {
      if (auto renderer = remembered_renderer(*memo, *head)) return OpenGlRendererQuery(std::move(*renderer));
      plan = MemoPlan{*memo, std::move(*head), {}};
    }
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    report_renderer(fds[1], plan ? &*plan : nullptr);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {-1, -1};
  }
  return {pid, fds[0]};
}

OpenGlRendererQuery::OpenGlRendererQuery(OpenGlRendererQuery&& other) noexcept
    : pid_(other.pid_), fd_(other.fd_), remembered_(std::move(other.remembered_)) {
  other.pid_ = -1;
  other.fd_ = -1;
  other.remembered_.reset();
}

OpenGlRendererQuery::~OpenGlRendererQuery() { finish(true); }

void OpenGlRendererQuery::finish(bool kill_child) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (pid_ > 0) {
    if (kill_child) kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

std::optional<std::string> OpenGlRendererQuery::answer(std::chrono::milliseconds limit) {
  if (remembered_) {
    auto renderer = std::move(remembered_);
    remembered_.reset();
    return renderer;
  }
  if (fd_ < 0) return std::nullopt;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  std::string text;
  bool ended = false;
  // Only a whole answer ends with the line end; a name cut short by a failure is no answer.
  auto whole = [&] { return text.size() >= 2 && text.back() == '\n'; };
  while (!ended && !whole()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buffer[256];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ended = true;
    else if (text.size() <= kMaxAnswer) text.append(buffer, static_cast<std::size_t>(n));
  }
  if (whole() && text.find('\n') == text.size() - 1) {
    // The child writes down what it found before it ends: not the start's to wait for. Its exit
    // status is not needed (and is not there to read where SIGCHLD is ignored).
    close(fd_);
    fd_ = -1;
    std::thread([pid = pid_] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    pid_ = -1;
    text.pop_back();
    return text;
  }
  // A child that closed its end without a whole answer has failed (or is about to): wait for it
  // rather than kill it. One that had not answered in time is killed.
  finish(/*kill_child=*/!ended);
  return std::nullopt;
}

bool is_software_rasteriser(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace tavrix::platform
