// The call microphone's data callback as the audio thread runs it: it must never wait, so it may
// neither take a lock nor allocate, and a full queue drops chunks instead of holding the thread.
// This binary counts, for a thread that asks for it, every allocation (the global operator new
// below) and every mutex lock (pthread_mutex_lock, which std::mutex and the condition variables
// end in).
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <thread>

#include "media/audio/sample_convert.h"
#include "media/call_capture.h"

// The replacement pairs below are matched (malloc/free behind new/delete); GCC cannot see that
// through inlining and warns about the standard allocator's calls.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

thread_local bool counting = false;
std::atomic<int> allocations{0};
std::atomic<int> locks{0};

void* counted_alloc(std::size_t size, std::size_t alignment) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (!p) throw std::bad_alloc();
  return p;
}

using LockFunction = int (*)(pthread_mutex_t*);
LockFunction real_lock() {
  static const LockFunction real = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return real;
}
// Found before any test counts: looking it up may itself lock or allocate.
[[maybe_unused]] const LockFunction resolved_at_start = real_lock();

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return counted_alloc(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t a) { return counted_alloc(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_alloc(size, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (counting) locks.fetch_add(1, std::memory_order_relaxed);
  return real_lock()(mutex);
}

namespace tavrix {
namespace {

struct Counts {
  int allocations = 0;
  int locks = 0;
};

// Runs `work` on a thread of its own, as an audio device would, counting what it does. A call
// that does not return in a minute is waiting on something: the binary stops there, since the
// stuck thread still uses this test's objects.
Counts on_audio_thread(const std::function<void()>& work) {
  allocations = 0;
  locks = 0;
  std::promise<Counts> done;
  auto counted = done.get_future();
  std::thread thread([&] {
    counting = true;
    work();
    counting = false;
    done.set_value(Counts{allocations.load(), locks.load()});
  });
  if (counted.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "the callback did not return: it waits\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  thread.join();
  return counted.get();
}

TEST(CaptureCallback, TheCountersSeeAnAllocationAndALock) {
  std::mutex mutex;
  const Counts counts = on_audio_thread([&] {
    delete new int(1);
    std::lock_guard lock(mutex);
  });
  EXPECT_EQ(counts.allocations, 1);
  EXPECT_EQ(counts.locks, 1);
}

template <class T>
T sample_at(std::size_t i) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(static_cast<double>(i % 200) / 100.0 - 1.0);
  } else {
    return static_cast<T>(i * 7919u);
  }
}

// Fills a queue of four, overfills it, drains it and sends again, then sends after the receiver
// is gone: no lock, no allocation, no wait on any of these paths, and the chunks that arrive are
// the first ones that found room.
template <class T>
void expect_a_callback_that_never_waits(std::uint32_t rate, std::uint16_t channels) {
  SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels, " +
               std::to_string(sizeof(T)) + "-byte samples");
  const std::size_t length = livekit_chunk_length(rate, channels);
  auto [tx, rx] = make_block_queue<std::int16_t>(4, length);
  auto callback = livekit_microphone_callback(audio::sample_format_of<T>(),
                                              std::make_shared<MicrophoneChunker>(length, std::move(tx)));
  // Two and a half chunks per block.
  const std::size_t block_length = length * 5 / 2;
  std::vector<T> stream(block_length * 5);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = sample_at<T>(i);
  auto expected_chunk = [&](std::size_t n) {
    MicrophoneChunk chunk;
    for (std::size_t i = 0; i < length; ++i) chunk.push_back(audio::sample_to_i16(stream[n * length + i]));
    return chunk;
  };
  auto deliver = [&](std::size_t block) {
    callback(audio::InputBuffer(stream.data() + block * block_length, block_length, audio::sample_format_of<T>()));
  };

  // Nine or ten chunks into four slots: the rest are dropped.
  Counts counts = on_audio_thread([&] {
    for (std::size_t block = 0; block < 4; ++block) deliver(block);
  });
  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.locks, 0);
  MicrophoneChunk chunk;
  for (std::size_t n = 0; n < 4; ++n) {
    ASSERT_TRUE(rx.try_recv(chunk)) << n;
    EXPECT_EQ(chunk, expected_chunk(n)) << n;
  }
  EXPECT_FALSE(rx.try_recv(chunk));

  // Room again: the chunks the next block completes arrive.
  counts = on_audio_thread([&] { deliver(4); });
  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.locks, 0);
  const std::size_t made_before = 4 * block_length / length;
  const std::size_t made_after = 5 * block_length / length;
  ASSERT_GE(made_after - made_before, 2u);
  for (std::size_t n = made_before; n < made_after; ++n) {
    ASSERT_TRUE(rx.try_recv(chunk)) << n;
    EXPECT_EQ(chunk, expected_chunk(n)) << n;
  }
  EXPECT_FALSE(rx.try_recv(chunk));

  // The pump is gone: still nothing but dropping.
  { auto gone = std::move(rx); }
  counts = on_audio_thread([&] {
    for (std::size_t block = 0; block < 4; ++block) deliver(block);
  });
  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.locks, 0);
}

TEST(CaptureCallback, TakesNoLockAllocatesNothingAndDropsWhenTheQueueIsFull) {
  expect_a_callback_that_never_waits<std::int16_t>(48000, 2);
  expect_a_callback_that_never_waits<float>(44100, 1);
  expect_a_callback_that_never_waits<std::uint8_t>(8000, 1);
  expect_a_callback_that_never_waits<std::int32_t>(16000, 2);
  expect_a_callback_that_never_waits<double>(22050, 6);
}

// The consumer sleeping on the queue is woken by the callback's send, with no lock on the
// sending side either.
TEST(CaptureCallback, ASendWakesTheWaitingConsumerWithoutALock) {
  const std::size_t length = livekit_chunk_length(48000, 1);
  auto [tx, rx] = make_block_queue<std::int16_t>(4, length);
  auto [stop_tx, stop_rx] = make_stop_signal();
  auto callback = livekit_microphone_callback(audio::SampleFormat::I16,
                                              std::make_shared<MicrophoneChunker>(length, std::move(tx)));
  std::promise<void> waiting;
  auto consumer = std::async(std::launch::async, [&waiting, &stop = stop_rx, rx = std::move(rx)]() mutable {
    MicrophoneChunk chunk;
    waiting.set_value();
    const auto kind = select_recv_into(stop, rx, chunk);
    return std::make_pair(kind, chunk.size());
  });
  waiting.get_future().wait();
  const std::vector<std::int16_t> block(length, 7);
  const Counts counts = on_audio_thread([&] {
    callback(audio::InputBuffer(block.data(), block.size(), audio::SampleFormat::I16));
  });
  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.locks, 0);
  if (consumer.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    stop_tx.send(Signal{});  // lets the consumer go, so that the test can end
    FAIL() << "the consumer was not woken";
  }
  const auto [kind, size] = consumer.get();
  EXPECT_EQ(kind, Selected<MicrophoneChunk>::Kind::Item);
  EXPECT_EQ(size, length);
}

}  // namespace
}  // namespace tavrix
