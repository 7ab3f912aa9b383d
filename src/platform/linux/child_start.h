#pragma once
// The one way this platform starts a program. Every start of the client goes through
// start_child, so what a child receives is decided here and nowhere else: its argument vector,
// the client's environment and current folder, no blocked signals and default dispositions, and
// of the client's descriptors only the three standard ones. The web engine opens its files,
// sockets and shared memory without close-on-exec; a child holding them would keep the engine's
// helper processes alive after the client ends and could write into the profile.
#include <sys/types.h>

namespace tavrix::platform::linux_start {

enum class Grouping {
  client,       // the client's process group and session
  own_group,    // a process group of its own (so that it can be ended whole)
  own_session,  // a session of its own (it outlives the client's terminal)
};

struct ChildStart {
  // argv[0] is the program's path, run as given (no PATH search); ends with nullptr.
  char* const* argv = nullptr;
  // What the child gets as descriptor 0, 1 and 2: a descriptor of the caller (close-on-exec or
  // not), kNullInput for /dev/null opened for reading, or kSameAsClient for the client's own.
  int standard[3] = {kSameAsClient, kSameAsClient, kSameAsClient};
  Grouping grouping = Grouping::client;
  // The child asks to be traced by the calling thread before its exec, so that the system stops
  // it right after its program was loaded.
  bool traced = false;

  static constexpr int kSameAsClient = -1;
  static constexpr int kNullInput = -2;
};

struct Started {
  // The child's pid; -1 when it could not be started.
  pid_t pid = -1;
  // With pid -1: the errno of the failed start (the child has ended and is reaped then).
  int error = 0;
  // With pid -1: the system refused to trace the child; `error` is ptrace's errno.
  bool trace_refused = false;
};

// Starts the child and returns once it runs its program or has failed to. Safe from any thread;
// the calling thread's signal mask is kept. A traced child must then be waited for by this same
// thread.
Started start_child(const ChildStart& start);

}  // namespace tavrix::platform::linux_start
