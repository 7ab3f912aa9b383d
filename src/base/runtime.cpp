#include "base/runtime.h"

#include <system_error>

namespace tavrix {

namespace detail {

ThreadPool::ThreadPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::submit(std::function<void(bool)> job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      // Every queued job gets a thread of its own while the limit allows, so that a job that
      // waits for long never holds up the ones behind it.
      if (queue_.size() > idle_ && threads_.size() < max_threads_) {
        try {
          threads_.emplace_back([this] { loop(); });
          ++live_;
        } catch (const std::system_error&) {
          // Out of threads: the job waits in the queue for a thread that is already there.
        }
      }
      cv_.notify_one();
      return;
    }
  }
  job(false);
}

void ThreadPool::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {  // stopping, nothing left
      --live_;
      thread_ended_.notify_all();
      return;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    const bool run = !stopping_;
    lock.unlock();
    job(run);
    job = nullptr;
    lock.lock();
  }
}

void ThreadPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // Jobs that no thread took (none normally: threads drain the queue before they end).
  std::deque<std::function<void(bool)>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(queue_);
  }
  for (auto& job : left) job(false);
}

bool ThreadPool::shutdown_until(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    if (!thread_ended_.wait_until(lock, deadline, [&] { return live_ == 0; })) return false;
  }
  shutdown();  // every thread has left its loop: the joins return at once
  return true;
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::string panic_text(std::uint64_t id, const char* what) {
  std::string text = "task " + std::to_string(id) + " panicked";
  if (what == nullptr) return text;
  text += " with message \"";
  for (const char* p = what; *p; ++p) {
    switch (*p) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      default: text += *p;
    }
  }
  return text + "\"";
}

}  // namespace detail

Runtime::Runtime() : Runtime(Limits{}) {}

Runtime::Runtime(Limits limits) : workers_(limits.workers), blocking_(limits.blocking) {}

bool Runtime::stop_within(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  shutdown_.request_stop();
  // The workers first: their tasks may be waiting for blocking ones, which run on until then.
  const bool workers = workers_.shutdown_until(deadline);
  const bool blocking = blocking_.shutdown_until(deadline);
  return workers && blocking;
}

Runtime::~Runtime() {
  shutdown_.request_stop();
  workers_.shutdown();
  blocking_.shutdown();
}

}  // namespace tavrix
