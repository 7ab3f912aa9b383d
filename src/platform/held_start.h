#pragma once
// A program started now that runs only once it is let go.
//
// The client must have ended its own work (its profiles written, its single-instance socket
// closed) before an installer does anything, yet a failed start must still be reported while
// the client can report it. So the start happens first and the program is held at its very first
// instruction: the system has already answered whether it could be started (a missing
// interpreter, a folder mounted noexec, a file that is no program), and not one instruction of
// the program has run. Let go, it runs on by itself in a session of its own and may outlive the
// client.
//
// The program is held by the system's process tracing from a thread of this object, which stays
// until the program is let go. Where the system refuses tracing, the start is put off instead:
// the program is started when it is let go, and a start that fails then is told on standard
// error only. Should the client end without letting it go (a crash), the system lets it go.
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tavrix::platform {

class HeldStart {
 public:
  // Starts `program` with `args` after the program name, the client's environment, current
  // folder and standard handles, held. Blocks until the system has answered the start. The error
  // is the system error text of a failed start (os_error_text), e.g. "No such file or directory
  // (os error 2)".
  static Result<std::unique_ptr<HeldStart>> start(const std::string& program,
                                                  const std::vector<std::string>& args);
  // Lets the program go, if it was not let go before.
  ~HeldStart();
  HeldStart(const HeldStart&) = delete;
  HeldStart& operator=(const HeldStart&) = delete;

  // Lets the program run. Any thread; only the first call counts.
  void release();
  // The program's process id; 0 while its start is put off.
  int pid() const;

  struct State;

 private:
  explicit HeldStart(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tavrix::platform
