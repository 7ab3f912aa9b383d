/*
 * Starts child processes and watches or ends them, all through /proc and plain POSIX calls.
 * start_detached and run_captured both build an ArgumentVector and hand it to
 * linux_start::start_child. The detached form leaves the child to a background thread that reaps
 * it. The captured form wires the child's stdout and stderr to pipes, then polls their read ends
 * until the child is reaped and both pipes reach end of stream, or until the time limit or stop
 * request kills the child's process group. kill_user_processes_named walks /proc, matching this
 * user's processes by executable file name.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "platform/linux/child_start.h"

namespace tavrix::platform {
namespace {

// The child's argument vector, as mutable C strings kept alive for the start.
class ArgumentVector {
 public:
  // argv[0] is the program path, followed by args; the pointers are taken only after storage_ is
  // complete, so they stay valid while this object lives, and the trailing nullptr ends the vector
  // as exec requires.
  ArgumentVector(const std::filesystem::path& program, const std::vector<std::string>& args) {
    storage_.reserve(args.size() + 1);
    storage_.push_back(program.string());
    storage_.insert(storage_.end(), args.begin(), args.end());
    for (auto& s : storage_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// Sole owner of one descriptor: it is closed on reset or destruction, and copying is deleted so no
// descriptor is closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);  // nothing useful to do if closing a pipe end fails
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// O_CLOEXEC keeps both ends from surviving an exec; on failure errno goes to error and neither Fd
// is touched.
bool make_pipe(Fd& read_end, Fd& write_end, int& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = errno;
    return false;
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// A child ended by a signal, rather than by exiting, reports -1.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Reads what is available; false at end of stream or on a read error.
bool drain(int fd, std::string& into) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Output past kCaptureLimit is read and dropped, so the pipe still empties; with 10 bytes of
      // room and 100 read, only 10 are kept.
      std::size_t room = kCaptureLimit - std::min(kCaptureLimit, into.size());
      into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Only all-digit names are process directories; ".", ".." and "self" are rejected here.
std::optional<unsigned> parse_pid(const char* name) {
  if (*name == '\0') return std::nullopt;
  unsigned value = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  return value;
}

std::string image_name_of(const std::string& proc_dir) {
  std::error_code ec;
  // The exe link names the running binary; if that file was replaced or removed the kernel adds "
  // (deleted)", which is stripped so the name still matches. When the link cannot be read, comm is
  // used instead.
  auto exe = std::filesystem::read_symlink(proc_dir + "/exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    return name;
  }
  std::ifstream comm(proc_dir + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                            StartGrouping grouping) {
  ArgumentVector argv(program, args);
  linux_start::ChildStart start;
  start.argv = argv.get();
  // Without own_session the child keeps ChildStart's default grouping.
  if (grouping == StartGrouping::own_session) start.grouping = linux_start::Grouping::own_session;
  const auto started = linux_start::start_child(start);
  if (started.pid < 0) return make_error(os_error_text(started.error));
  const pid_t pid = started.pid;
  // The child is ours until it ends; waiting for it on a thread of its own keeps it from staying
  // a zombie without making the caller wait, and without a process-wide SIGCHLD disposition.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok_result();
}

Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds time_limit, std::stop_token stop) {
  Fd out_read, out_write, err_read, err_write;
  int error = 0;
  if (!make_pipe(out_read, out_write, error) || !make_pipe(err_read, err_write, error)) {
    return make_error(os_error_text(error));
  }
  ArgumentVector argv(program, args);
  linux_start::ChildStart start;
  start.argv = argv.get();
  start.standard[STDIN_FILENO] = linux_start::ChildStart::kNullInput;
  start.standard[STDOUT_FILENO] = out_write.get();
  start.standard[STDERR_FILENO] = err_write.get();
  // Its own process group lets kill(-pid) below reach the child and anything it started.
  start.grouping = linux_start::Grouping::own_group;
  const auto started = linux_start::start_child(start);
  if (started.pid < 0) return make_error(os_error_text(started.error));
  const pid_t pid = started.pid;
  // Our copies of the write ends must close, or the read ends would never see end of stream.
  out_write.reset();
  err_write.reset();
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool reaped = false;
  int status = 0;
  for (;;) {
    if (!reaped) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) reaped = true;
    }
    // Done only once the child is reaped and both pipes have reached end of stream.
    if (reaped && !out_read.open() && !err_read.open()) break;

    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.stop_requested()) {
      // Whatever still runs in the child's group is ended: the program itself when it hangs, or
      // something it left behind that holds our pipes open.
      ::kill(-pid, SIGKILL);
      if (!reaped) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child reaped earlier whose pipes were held open by descendants is not counted as timed
        // out and keeps its real exit code.
        run.timed_out = true;
      }
      break;
    }
    // Short slices while the pipes are closed but the child is not yet reaped; otherwise sleep
    // in poll until output arrives or the limit is reached.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // The +1 keeps poll from waking just before the deadline; the 20 ms cap makes waitpid run
    // again soon.
    int timeout = static_cast<int>(std::min<long long>(remaining, 20));
    pollfd fds[2];
    nfds_t count = 0;
    if (out_read.open()) fds[count++] = {out_read.get(), POLLIN, 0};
    if (err_read.open()) fds[count++] = {err_read.get(), POLLIN, 0};
    if (count == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
      continue;
    }
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (out_read.open() && !drain(out_read.get(), run.standard_output)) out_read.reset();
    if (err_read.open() && !drain(err_read.get(), run.standard_error)) err_read.reset();
  }
  // Output still buffered when the loop ended by kill or break is collected here.
  if (out_read.open()) drain(out_read.get(), run.standard_output);
  if (err_read.open()) drain(err_read.get(), run.standard_error);
  run.exit_code = run.timed_out ? -1 : exit_code_of(status);
  return run;
}

std::size_t kill_user_processes_named(std::string_view image_name) {
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  std::size_t signalled = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = ::readdir(proc)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid || static_cast<pid_t>(*pid) == self) continue;
    std::string dir = std::string("/proc/") + entry->d_name;
    struct stat st{};
    // A /proc/<pid> directory belongs to the process's effective user, so only our own processes
    // pass.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;  // gone, or not ours
    if (image_name_of(dir) != image_name) continue;
    // Counts signals delivered, not processes that have actually ended.
    if (::kill(static_cast<pid_t>(*pid), SIGKILL) == 0) ++signalled;
  }
  ::closedir(proc);
  return signalled;
}

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link or empty target gives no path.
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace tavrix::platform
