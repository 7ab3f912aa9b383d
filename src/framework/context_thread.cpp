/*
 * Runs one job on a new POSIX thread with a stack size the caller picks, and blocks until the job
 * ends. Anything the job throws is caught on that thread, written to standard error, and recorded
 * in the job so the caller can report Failed. If thread creation fails, the system's error text
 * goes into `error` instead.
 */
#include "framework/context_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <iostream>

#include "base/text.h"

namespace tavrix {

namespace {
// Lives on the caller's stack and is handed to the thread by address. That is sound only because
// run_on_thread_with_stack joins before returning.
struct ThreadJob {
  const char* name;
  std::function<void()> work;
  bool failed = false;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), job->name);
  try {
    job->work();
  } catch (const std::exception& e) {
    std::cerr << "thread '" << job->name << "' failed: " << e.what() << std::endl;
    job->failed = true;
  } catch (...) {
    std::cerr << "thread '" << job->name << "' failed" << std::endl;
    job->failed = true;
  }
  return nullptr;
}
}  // namespace

ThreadOutcome run_on_thread_with_stack(const char* name, std::size_t stack_bytes,
                                       std::function<void()> work, std::string& error) {
  ThreadJob job{name, std::move(work)};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  // Each step runs only while every earlier one returned zero, so rc ends up as the first failing
  // code and os_error_text reports that one.
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    error = os_error_text(rc);
    return ThreadOutcome::CannotStart;
  }
  // The join must come before `job.failed` is read. The thread writes that flag, and joining is
  // what makes its write visible here.
  pthread_join(thread, nullptr);
  return job.failed ? ThreadOutcome::Failed : ThreadOutcome::Finished;
}

}  // namespace tavrix
