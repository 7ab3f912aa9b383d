#pragma once
// Runs one piece of start-up work on its own thread with a chosen stack size and joins it.
#include <cstddef>
#include <functional>
#include <string>

namespace tavrix {

enum class ThreadOutcome { Finished, CannotStart, Failed };

// Starts a thread named `name` with `stack_bytes` of stack, runs `work` there and waits for it.
// CannotStart: `error` holds the system's text. Failed: `work` threw; its report has been written
// to standard error on that thread.
ThreadOutcome run_on_thread_with_stack(const char* name, std::size_t stack_bytes,
                                       std::function<void()> work, std::string& error);

}  // namespace tavrix
