#include "platform/held_start.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace tavrix::platform {

namespace {

// What the child reports when the system refuses to trace it; no errno has this value.
constexpr int kCannotTrace = -1;

// Starts the program in a session of its own, with no blocked signals and default dispositions
// (what the thread had must not reach it). With `traced`, the system stops it right after its
// program was loaded, before its first instruction, until its tracer (the calling thread) lets
// it go. Answers the child's pid, or -1; `error` gets the child's errno when its start failed
// (the child has ended then), kCannotTrace when tracing was refused.
pid_t start_child(char* const* argv, bool traced, volatile int& error) {
  error = 0;
  // The child shares this thread's memory until its exec: it writes only `error`, and calls
  // nothing but system calls.
  const pid_t pid = ::vfork();
  if (pid != 0) return pid;
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  if (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    error = kCannotTrace;
    ::_exit(127);
  }
  ::execve(argv[0], argv, environ);
  error = errno;
  ::_exit(127);
}

}  // namespace

struct HeldStart::State {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::mutex mutex;
  std::condition_variable let_go;
  bool released = false;
  pid_t pid = 0;
  std::thread tracer;

  void wait_for_release() {
    std::unique_lock lock(mutex);
    let_go.wait(lock, [&] { return released; });
  }
};

Result<std::unique_ptr<HeldStart>> HeldStart::start(const std::string& program,
                                                    const std::vector<std::string>& args) {
  auto state = std::make_shared<State>();
  state->storage.push_back(program);
  state->storage.insert(state->storage.end(), args.begin(), args.end());
  for (auto& s : state->storage) state->argv.push_back(s.data());
  state->argv.push_back(nullptr);

  std::promise<Result<pid_t>> answered;
  auto outcome = answered.get_future();
  // The thread that started the program is its tracer: only it can let the program go, so it
  // stays until then.
  state->tracer = std::thread([state, answered = std::move(answered)]() mutable {
    volatile int error = 0;
    const pid_t pid = start_child(state->argv.data(), true, error);
    if (pid < 0) {
      answered.set_value(make_error(os_error_text(errno)));
      return;
    }
    int status = 0;
    for (;;) {
      if (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        answered.set_value(make_error(os_error_text(errno)));
        return;
      }
      // A signal sent to the child before its program was loaded is handed on.
      if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP) {
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
        continue;
      }
      break;
    }
    if (WIFSTOPPED(status)) {
      answered.set_value(pid);
      state->wait_for_release();
      // Without a signal to deliver: the stop's own SIGTRAP is dropped.
      ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      return;
    }
    if (WIFSIGNALED(status)) {
      answered.set_value(make_error("the program was ended by signal " + std::to_string(WTERMSIG(status)) +
                                    " before it ran"));
      return;
    }
    if (error != kCannotTrace) {
      answered.set_value(make_error(os_error_text(error)));
      return;
    }
    // No tracing here: the start waits for the release, and nobody is left to hear of a failure
    // but standard error.
    answered.set_value(pid_t{0});
    state->wait_for_release();
    if (start_child(state->argv.data(), false, error) < 0 || error != 0) {
      const int e = error != 0 ? error : errno;
      std::cerr << "failed to start " << state->storage.front() << ": " << os_error_text(e) << std::endl;
    }
  });
  auto started = outcome.get();
  if (!started) {
    state->tracer.join();
    return make_error(started.error());
  }
  state->pid = *started;
  return std::unique_ptr<HeldStart>(new HeldStart(std::move(state)));
}

void HeldStart::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->let_go.notify_all();
}

int HeldStart::pid() const { return state_->pid; }

HeldStart::~HeldStart() {
  release();
  if (state_->tracer.joinable()) state_->tracer.join();
}

}  // namespace tavrix::platform
