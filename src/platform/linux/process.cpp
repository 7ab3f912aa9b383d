#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace tavrix::platform {
namespace {

// posix_spawn wants mutable C strings; this keeps them alive for the call.
class ArgumentVector {
 public:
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

// Attributes every child gets: no blocked signals and default dispositions, whatever the thread
// that starts it had (pool threads may block signals; an ignored SIGPIPE would survive exec).
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool own_process_group) {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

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

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Reads what is available; false at end of stream or on a read error.
bool drain(int fd, std::string& into) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::size_t room = kCaptureLimit - std::min(kCaptureLimit, into.size());
      into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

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

Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ArgumentVector argv(program, args);
  SpawnAttributes attributes(false);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv.get(), environ);
  if (rc != 0) return make_error(os_error_text(rc));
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
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);

  ArgumentVector argv(program, args);
  SpawnAttributes attributes(true);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.get(), environ);
  if (rc != 0) return make_error(os_error_text(rc));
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
    if (reaped && !out_read.open() && !err_read.open()) break;

    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.stop_requested()) {
      // Whatever still runs in the child's group is ended: the program itself when it hangs, or
      // something it left behind that holds our pipes open.
      ::kill(-pid, SIGKILL);
      if (!reaped) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.timed_out = true;
      }
      break;
    }
    // Short slices while the pipes are closed but the child is not yet reaped; otherwise sleep
    // in poll until output arrives or the limit is reached.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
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
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;  // gone, or not ours
    if (image_name_of(dir) != image_name) continue;
    if (::kill(static_cast<pid_t>(*pid), SIGKILL) == 0) ++signalled;
  }
  ::closedir(proc);
  return signalled;
}

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace tavrix::platform
