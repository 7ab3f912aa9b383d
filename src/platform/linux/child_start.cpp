#include "platform/linux/child_start.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tavrix::platform::linux_start {
namespace {

// Closes every descriptor from 3 up. The kernel does it in one call; a kernel without that call
// (before 5.9) gets every number below the descriptor limit closed one by one.
void close_from_three() {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  rlimit limit{};
  rlim_t end = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) end = limit.rlim_cur;
  for (rlim_t fd = 3; fd < end; ++fd) ::close(static_cast<int>(fd));
}

// The child between vfork and exec. It shares the caller's memory, so it writes nothing but
// `*error` and `*trace_refused`, and calls nothing but system calls; it never returns.
[[noreturn]] void become_child(const ChildStart& start, volatile int* error, volatile bool* trace_refused) {
  auto fail = [&](int e) {
    *error = e;
    ::_exit(127);
  };
  if (start.grouping == Grouping::own_session && ::setsid() < 0) fail(errno);
  if (start.grouping == Grouping::own_group && ::setpgid(0, 0) != 0) fail(errno);

  // The descriptors meant for 0, 1 and 2 are first moved above 2, so that none is overwritten
  // by another's move whatever numbers they had; the moves onto 0, 1 and 2 then clear
  // close-on-exec, and everything above 2 is closed.
  int moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    int source = start.standard[i];
    if (source == ChildStart::kSameAsClient) continue;
    if (source == ChildStart::kNullInput) {
      source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (source < 0) fail(errno);
    }
    moved[i] = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) fail(errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) fail(errno);
  }
  close_from_three();

  // Default dispositions first, then the empty mask: a signal that arrives now finds no handler
  // of the client to run in this shared memory.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (start.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    *trace_refused = true;
    fail(errno);
  }
  ::execve(start.argv[0], start.argv, environ);
  fail(errno);
  ::_exit(127);  // not reached
}

// Reaps a child that ended before its program ran. A traced one may stop for a signal on its
// way out; it is let go on.
void reap_failed(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!WIFSTOPPED(status)) return;
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
  }
}

}  // namespace

Started start_child(const ChildStart& start) {
  // All signals stay blocked in the caller from before the vfork until the child has exec'd: a
  // handler must never run in the child while it shares this thread's memory and stack.
  sigset_t all, kept;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &kept);
  volatile int error = 0;
  volatile bool trace_refused = false;
  const pid_t pid = ::vfork();
  if (pid == 0) become_child(start, &error, &trace_refused);
  const int vfork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);

  Started started;
  if (pid < 0) {
    started.error = vfork_error;
    return started;
  }
  if (error != 0) {
    reap_failed(pid);
    started.error = error;
    started.trace_refused = trace_refused;
    return started;
  }
  started.pid = pid;
  return started;
}

}  // namespace tavrix::platform::linux_start
