#pragma once
// The asynchronous runtime: thread pools that run tasks, handles to abort and await them, and the
// channels the tasks talk through. Standard C++ only.
//
// Threading model
// - `Runtime` owns two pools. The worker pool runs the asynchronous commands and long-lived loops
//   (the call's frame pump, event drains); the blocking pool runs work that waits on the outside
//   world (a server probe, a child program). Tasks are plain functions on their own thread, so a
//   task may block; each pool therefore starts a new thread whenever a task arrives and no thread of
//   the pool is idle, up to its limit. A long task never delays a short one unless the limit is
//   reached; threads stay parked once started and end with the runtime.
// - Cancellation is cooperative: every task receives a std::stop_token. `TaskHandle::abort()`
//   requests stop; a task that has not started yet is never run, a running one sees the request
//   through its token (and through `sleep_for`, `Receiver::recv`, `select_recv` when it passes the
//   token on). A task that ignores its token runs to its end.
// - Awaiting a handle gives the task's value, or a failure text in the wording of an async task's
//   join error: "task N was cancelled" when stop was requested before the task finished, and
//   "task N panicked with message \"...\"" when the task let an exception escape.
//
// Teardown
// - Destroying the `Runtime` requests stop on every task it ever started, finishes queued tasks
//   as cancelled without running them, then joins every thread: it waits for running tasks to
//   return, so tasks must honour their stop token. `stop_within` does the same with a time limit
//   and tells whether some task did not stop. A task spawned while the runtime is going down is
//   cancelled at once. Handles, channels and one-shots may outlive the runtime; they only hold
//   shared state.
// - Dropping a `TaskHandle` detaches the task; it goes on running.
// - Channels: all `Sender`s gone → the receiver drains what is queued, then sees "closed".
//   Receiver gone → senders see Closed. A `OneShotSender` destroyed without sending completes its
//   receiver as closed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tavrix {

namespace detail {

// A wake-up target that can watch several channels at once (see select_recv). Waking it never
// waits and takes no lock (an atomic count and the futex notify behind std::atomic::notify_all),
// so an audio thread may wake one.
struct Waiter {
  std::atomic<std::uint32_t> generation{0};
  void wake() noexcept {
    generation.fetch_add(1, std::memory_order_acq_rel);
    generation.notify_all();
  }
  std::uint32_t seen() const noexcept { return generation.load(std::memory_order_acquire); }
  // Returns once wake() was called after `seen` was read, or stop is requested.
  void wait(std::uint32_t seen, std::stop_token token) {
    std::stop_callback on_stop(token, [this] { wake(); });
    while (generation.load(std::memory_order_acquire) == seen && !token.stop_requested()) {
      generation.wait(seen, std::memory_order_acquire);
    }
  }
};

// Shared part of every channel: its lock, the condition its own waiters use, and the foreign
// waiters (select) to wake on every change.
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<Waiter*> watchers;
  // Call with `mutex` held.
  void notify_locked() {
    changed.notify_all();
    for (Waiter* w : watchers) w->wake();
  }
  void watch(Waiter* w) {
    std::lock_guard lock(mutex);
    watchers.push_back(w);
  }
  void unwatch(Waiter* w) {
    std::lock_guard lock(mutex);
    std::erase(watchers, w);
  }
};

class ThreadPool {
 public:
  ThreadPool(std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `job(true)` on a pool thread, or `job(false)` on the caller's thread when the pool is
  // shutting down (the job then only records that it was cancelled).
  void submit(std::function<void(bool run)> job);
  void shutdown();
  // Stops taking jobs and waits until `deadline` for the running ones to return; then joins the
  // threads and answers true, or answers false and leaves the threads that are still busy.
  bool shutdown_until(std::chrono::steady_clock::time_point deadline);
  std::size_t thread_count() const;

 private:
  void loop();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable thread_ended_;
  std::size_t live_ = 0;  // threads that have not left loop()
  std::deque<std::function<void(bool)>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

template <class T>
struct TaskState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::string failure;
  std::stop_source stop;
  std::uint64_t id = 0;

  void finish_failure(std::string text) {
    {
      std::lock_guard lock(mutex);
      failure = std::move(text);
      done = true;
    }
    cv.notify_all();
  }
  void finish_cancelled() { finish_failure("task " + std::to_string(id) + " was cancelled"); }
};

std::string panic_text(std::uint64_t id, const char* what);

}  // namespace detail

// ---- tasks ----

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  std::uint64_t id() const { return state_->id; }

  // Requests stop. A task that has not started will not run.
  void abort() {
    if (state_) state_->stop.request_stop();
  }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Blocks until the task has returned or was cancelled.
  void join() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
  }

  // As join(), giving up after `timeout`; true when the task ended.
  template <class Rep, class Period>
  bool join_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
  }

  // Joins, then gives the task's value or its failure text. The value is moved out: call once.
  Result<T> wait() {
    join();
    std::lock_guard lock(state_->mutex);
    if (!state_->failure.empty()) return make_error(state_->failure);
    if constexpr (std::is_void_v<T>) {
      return ok_result();
    } else {
      return std::move(*state_->value);
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// What a task function returns, whether it takes a stop_token or nothing.
template <class F>
using TaskResultOf = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                                 std::invoke_result<F&, std::stop_token>,
                                                 std::invoke_result<F&>>::type;

class Runtime {
 public:
  struct Limits {
    std::size_t workers = 64;
    std::size_t blocking = 256;
  };
  Runtime();
  explicit Runtime(Limits limits);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The bounded form of the teardown, for quitting: requests stop on every task, cancels the
  // queued ones and waits at most `grace` for the running ones. True when every task has ended
  // (destroying the runtime then waits for nothing). False when some task ignored its stop
  // request: its thread still runs and may use whatever the task holds, so the runtime must not
  // be destroyed; the caller ends the process instead.
  bool stop_within(std::chrono::milliseconds grace);

  // Starts `f` on the worker pool. `f` takes a std::stop_token or nothing.
  template <class F>
  TaskHandle<TaskResultOf<F>> spawn(F f) {
    return start(workers_, std::move(f));
  }
  // Starts `f` on the blocking pool.
  template <class F>
  TaskHandle<TaskResultOf<F>> spawn_blocking(F f) {
    return start(blocking_, std::move(f));
  }
  // Starts `f` on the worker pool; nothing keeps track of it but the runtime's teardown.
  template <class F>
  void spawn_detached(F f) {
    (void)start(workers_, std::move(f));
  }

  std::size_t worker_threads() const { return workers_.thread_count(); }
  std::size_t blocking_threads() const { return blocking_.thread_count(); }

 private:
  template <class F>
  TaskHandle<TaskResultOf<F>> start(detail::ThreadPool& pool, F f) {
    using T = TaskResultOf<F>;
    auto state = std::make_shared<detail::TaskState<T>>();
    state->id = next_id_.fetch_add(1) + 1;
    auto body = std::make_shared<F>(std::move(f));
    // The runtime's own stop reaches every task it started.
    auto link = std::make_shared<std::stop_callback<std::function<void()>>>(
        shutdown_.get_token(), std::function<void()>([weak = std::weak_ptr(state)] {
          if (auto s = weak.lock()) s->stop.request_stop();
        }));
    pool.submit([state, body, link](bool run) mutable {
      if (!run || state->stop.stop_requested()) {
        state->finish_cancelled();
        return;
      }
      const std::stop_token token = state->stop.get_token();
      try {
        if constexpr (std::is_void_v<T>) {
          if constexpr (std::is_invocable_v<F&, std::stop_token>) (*body)(token); else (*body)();
          if (token.stop_requested()) {
            state->finish_cancelled();
          } else {
            std::lock_guard lock(state->mutex);
            state->done = true;
          }
        } else {
          T value = [&] {
            if constexpr (std::is_invocable_v<F&, std::stop_token>) return (*body)(token); else return (*body)();
          }();
          if (token.stop_requested()) {
            state->finish_cancelled();
          } else {
            std::lock_guard lock(state->mutex);
            state->value.emplace(std::move(value));
            state->done = true;
          }
        }
      } catch (const std::exception& e) {
        state->finish_failure(detail::panic_text(state->id, e.what()));
      } catch (...) {
        state->finish_failure(detail::panic_text(state->id, nullptr));
      }
      state->cv.notify_all();
      body.reset();
      link.reset();
    });
    return TaskHandle<T>(std::move(state));
  }

  std::stop_source shutdown_;
  std::atomic<std::uint64_t> next_id_{0};
  detail::ThreadPool workers_;
  detail::ThreadPool blocking_;
};

// Sleeps for `span`; wakes early when stop is requested. True when the whole span passed.
template <class Rep, class Period>
bool sleep_for(std::chrono::duration<Rep, Period> span, std::stop_token token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, token, span, [] { return false; }) && !token.stop_requested();
}

// The two ways a timed receive can fail.
inline constexpr const char* kRecvTimedOut = "timed out waiting on channel";
inline constexpr const char* kRecvDisconnected = "channel is empty and sending half is closed";

// ---- bounded channel ----

enum class SendStatus { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChannelState : ChannelCore {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& other) : s_(other.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Never waits: Full when `capacity` items are queued, Closed when the receiver is gone.
  SendStatus try_send(T value) {
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive) return SendStatus::Closed;
    if (s_->items.size() >= s_->capacity) return SendStatus::Full;
    s_->items.push_back(std::move(value));
    s_->notify_locked();
    return SendStatus::Sent;
  }

  // Waits for room; false when the receiver is gone or stop was requested.
  bool send(T value, std::stop_token token = {}) {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait(lock, token, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
    if (!s_->receiver_alive || s_->items.size() >= s_->capacity) return false;
    s_->items.push_back(std::move(value));
    s_->notify_locked();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

 private:
  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    if (--s_->senders == 0) s_->notify_locked();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    s_ = std::move(other.s_);
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next item; none once every sender is gone and the queue is drained, or when
  // stop is requested.
  std::optional<T> recv(std::stop_token token = {}) {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait(lock, token, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mutex);
    return pop_locked();
  }

  // The next item within `timeout`, or one of the two texts above.
  template <class Rep, class Period>
  Result<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (auto item = pop_locked()) return std::move(*item);
    return make_error(s_->senders == 0 ? kRecvDisconnected : kRecvTimedOut);
  }

  // True when nothing is queued and no sender is left.
  bool is_drained() const {
    std::lock_guard lock(s_->mutex);
    return s_->items.empty() && s_->senders == 0;
  }

  // Refuses further items; queued ones can still be received.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    if (s_->receiver_alive) {
      s_->receiver_alive = false;
      s_->notify_locked();
    }
  }

  detail::ChannelCore& core() { return *s_; }

 private:
  std::optional<T> pop_locked() {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->notify_locked();
    return item;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---- one-shot ----

namespace detail {
template <class T>
struct OneShotState : ChannelCore {
  std::optional<T> value;
  bool completed = false;  // a value arrived or the sender is gone
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    complete();
    s_ = std::move(other.s_);
    return *this;
  }
  ~OneShotSender() { complete(); }

  // Delivers the value; false when the receiver is gone (the value is dropped). Only the first
  // call counts.
  bool send(T value) {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    const bool alive = s_->receiver_alive && !s_->completed;
    if (alive) s_->value.emplace(std::move(value));
    s_->completed = true;
    s_->notify_locked();
    return alive;
  }

 private:
  void complete() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    if (!s_->completed) {
      s_->completed = true;
      s_->notify_locked();
    }
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    release();
    s_ = std::move(other.s_);
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // True once a value arrived or the sender is gone.
  bool is_complete() const {
    std::lock_guard lock(s_->mutex);
    return s_->completed;
  }

  // Waits for completion: the value, or none when the sender was dropped without sending (or
  // stop was requested).
  std::optional<T> wait(std::stop_token token = {}) {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait(lock, token, [&] { return s_->completed; });
    return take_locked();
  }

  template <class Rep, class Period>
  Result<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait_for(lock, timeout, [&] { return s_->completed; });
    if (!s_->completed) return make_error(kRecvTimedOut);
    if (auto v = take_locked()) return std::move(*v);
    return make_error(kRecvDisconnected);
  }

  detail::ChannelCore& core() { return *s_; }

 private:
  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
  }
  std::optional<T> take_locked() {
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// A stop signal is a one-shot without a value: sending or dropping the sender both mean "stop".
struct Signal {};
using StopSender = OneShotSender<Signal>;
using StopReceiver = OneShotReceiver<Signal>;
inline std::pair<StopSender, StopReceiver> make_stop_signal() { return make_oneshot<Signal>(); }

// ---- waiting for the first of a stop signal and the next item ----

template <class T>
struct Selected {
  enum class Kind { Stopped, Item, Closed } kind;
  std::optional<T> item;
};

// Waits until the stop signal completes (sent or dropped), the token asks to stop, or the next
// item arrives. Stop wins when both are ready. Closed: every sender is gone and nothing is queued.
template <class T, class S>
Selected<T> select_recv(OneShotReceiver<S>& stop, Receiver<T>& items, std::stop_token token = {}) {
  detail::Waiter waiter;
  stop.core().watch(&waiter);
  items.core().watch(&waiter);
  struct Unwatch {
    detail::Waiter* w;
    detail::ChannelCore& a;
    detail::ChannelCore& b;
    ~Unwatch() {
      a.unwatch(w);
      b.unwatch(w);
    }
  } unwatch{&waiter, stop.core(), items.core()};
  for (;;) {
    const std::uint32_t seen = waiter.seen();
    if (stop.is_complete() || token.stop_requested()) return {Selected<T>::Kind::Stopped, std::nullopt};
    if (auto item = items.try_recv()) return {Selected<T>::Kind::Item, std::move(item)};
    if (items.is_drained()) return {Selected<T>::Kind::Closed, std::nullopt};
    waiter.wait(seen, token);
  }
}

// ---- a block queue from one producer thread to one consumer thread ----
//
// For a producer that must never wait: an audio device's data callback. Every slot is allocated
// when the queue is made; the producer copies a block into the next free slot and publishes it
// with an atomic store, takes no lock and allocates nothing, and a full queue (or one whose
// receiver is gone) drops the block. The consumer copies the oldest block out. One thread sends
// and one receives; neither half is shared.

namespace detail {
template <class E>
struct BlockQueueState {
  BlockQueueState(std::size_t capacity, std::size_t block_length)
      : slot_count(capacity == 0 ? 1 : capacity), length(block_length), storage(slot_count * length), sizes(slot_count) {}
  const std::size_t slot_count;
  const std::size_t length;
  std::vector<E> storage;          // slot i holds elements [i * length, i * length + sizes[i])
  std::vector<std::size_t> sizes;  // written by the producer before the slot is published
  alignas(64) std::atomic<std::size_t> taken{0};      // blocks the consumer has copied out
  alignas(64) std::atomic<std::size_t> published{0};  // blocks the producer has filled
  std::atomic<bool> sender_gone{false};
  std::atomic<bool> receiver_gone{false};
  Waiter consumer;  // woken at every publish and when the sender goes
};
}  // namespace detail

template <class E>
class BlockSender {
 public:
  explicit BlockSender(std::shared_ptr<detail::BlockQueueState<E>> s) : s_(std::move(s)) {}
  BlockSender(BlockSender&&) noexcept = default;
  BlockSender& operator=(BlockSender&& other) noexcept {
    release();
    s_ = std::move(other.s_);
    return *this;
  }
  ~BlockSender() { release(); }

  // Never waits, locks or allocates. Copies `block` (at most the queue's block length of it) into
  // the next free slot: Full when every slot is taken, Closed when the receiver is gone.
  SendStatus try_send(std::span<const E> block) noexcept {
    auto& s = *s_;
    if (s.receiver_gone.load(std::memory_order_acquire)) return SendStatus::Closed;
    const std::size_t at = s.published.load(std::memory_order_relaxed);
    if (at - s.taken.load(std::memory_order_acquire) >= s.slot_count) return SendStatus::Full;
    const std::size_t slot = at % s.slot_count;
    const std::size_t n = std::min(block.size(), s.length);
    std::copy_n(block.data(), n, s.storage.data() + slot * s.length);
    s.sizes[slot] = n;
    s.published.store(at + 1, std::memory_order_release);
    s.consumer.wake();
    return SendStatus::Sent;
  }

 private:
  void release() noexcept {
    if (!s_) return;
    s_->sender_gone.store(true, std::memory_order_release);
    s_->consumer.wake();
    s_.reset();
  }
  std::shared_ptr<detail::BlockQueueState<E>> s_;
};

template <class E>
class BlockReceiver {
 public:
  explicit BlockReceiver(std::shared_ptr<detail::BlockQueueState<E>> s) : s_(std::move(s)) {}
  BlockReceiver(BlockReceiver&&) noexcept = default;
  BlockReceiver& operator=(BlockReceiver&& other) noexcept {
    release();
    s_ = std::move(other.s_);
    return *this;
  }
  ~BlockReceiver() { release(); }

  // The oldest block, copied into `out` (which keeps its capacity); false when none is queued.
  bool try_recv(std::vector<E>& out) {
    auto& s = *s_;
    const std::size_t at = s.taken.load(std::memory_order_relaxed);
    if (at == s.published.load(std::memory_order_acquire)) return false;
    const std::size_t slot = at % s.slot_count;
    const E* first = s.storage.data() + slot * s.length;
    out.assign(first, first + s.sizes[slot]);
    s.taken.store(at + 1, std::memory_order_release);
    return true;
  }

  // True when nothing is queued and the sender is gone.
  bool is_drained() const {
    return s_->sender_gone.load(std::memory_order_acquire) &&
           s_->taken.load(std::memory_order_relaxed) == s_->published.load(std::memory_order_acquire);
  }

  detail::Waiter& waiter() { return s_->consumer; }

 private:
  void release() noexcept {
    if (!s_) return;
    s_->receiver_gone.store(true, std::memory_order_release);
    s_.reset();
  }
  std::shared_ptr<detail::BlockQueueState<E>> s_;
};

// `capacity` slots of `block_length` elements each, all allocated here.
template <class E>
std::pair<BlockSender<E>, BlockReceiver<E>> make_block_queue(std::size_t capacity, std::size_t block_length) {
  auto state = std::make_shared<detail::BlockQueueState<E>>(capacity, block_length);
  return {BlockSender<E>(state), BlockReceiver<E>(state)};
}

// select_recv for a block queue: Item with the next block copied into `out`.
template <class E, class S>
typename Selected<std::vector<E>>::Kind select_recv_into(OneShotReceiver<S>& stop, BlockReceiver<E>& blocks,
                                                         std::vector<E>& out, std::stop_token token = {}) {
  using Kind = typename Selected<std::vector<E>>::Kind;
  detail::Waiter& waiter = blocks.waiter();
  stop.core().watch(&waiter);
  struct Unwatch {
    detail::Waiter* w;
    detail::ChannelCore& core;
    ~Unwatch() { core.unwatch(w); }
  } unwatch{&waiter, stop.core()};
  for (;;) {
    const std::uint32_t seen = waiter.seen();
    if (stop.is_complete() || token.stop_requested()) return Kind::Stopped;
    if (blocks.try_recv(out)) return Kind::Item;
    if (blocks.is_drained()) return Kind::Closed;
    waiter.wait(seen, token);
  }
}

}  // namespace tavrix
