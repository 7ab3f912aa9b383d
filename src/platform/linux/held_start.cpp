#include "platform/held_start.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/linux/child_start.h"

namespace tavrix::platform {

namespace {

// Starts the program in a session of its own, traced or not (see child_start.h).
linux_start::Started start_in_own_session(char* const* argv, bool traced) {
  linux_start::ChildStart start;
  start.argv = argv;
  start.grouping = linux_start::Grouping::own_session;
  start.traced = traced;
  return linux_start::start_child(start);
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
    const auto started = start_in_own_session(state->argv.data(), true);
    if (started.pid < 0 && !started.trace_refused) {
      answered.set_value(make_error(os_error_text(started.error)));
      return;
    }
    if (started.trace_refused) {
      // No tracing here: the start waits for the release, and nobody is left to hear of a
      // failure but standard error.
      answered.set_value(pid_t{0});
      state->wait_for_release();
      const auto late = start_in_own_session(state->argv.data(), false);
      if (late.pid < 0) {
        std::cerr << "failed to start " << state->storage.front() << ": " << os_error_text(late.error) << std::endl;
      }
      return;
    }
    const pid_t pid = started.pid;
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
    answered.set_value(make_error("the program ended before it ran"));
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
