#include "platform/opengl_renderer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace tavrix::platform {

namespace {

constexpr std::size_t kMaxAnswer = 512;  // without the line end

// Runs in the forked child: only what ends in _exit, never back into the parent's code.
[[noreturn]] void report_renderer(int fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The driver's own messages are not the client's start-up output.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, STDERR_FILENO);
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
  _exit(0);
}

}  // namespace

OpenGlRendererQuery OpenGlRendererQuery::start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    report_renderer(fds[1]);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {-1, -1};
  }
  return {pid, fds[0]};
}

OpenGlRendererQuery::OpenGlRendererQuery(OpenGlRendererQuery&& other) noexcept
    : pid_(other.pid_), fd_(other.fd_) {
  other.pid_ = -1;
  other.fd_ = -1;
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
  if (fd_ < 0) return std::nullopt;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  std::string text;
  bool ended = false;
  while (!ended) {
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
  // A child that closed its end has finished (or is about to): wait for it rather than kill it.
  // Its exit status is not needed (and is not there to read where SIGCHLD is ignored): only a
  // whole answer ends with the line end.
  finish(/*kill_child=*/!ended);
  if (!ended || text.size() < 2 || text.back() != '\n') return std::nullopt;
  text.pop_back();
  return text;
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
