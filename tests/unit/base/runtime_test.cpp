/*
 * Tests the task runtime and its messaging primitives through what callers can see. The Runtime
 * tests cover spawn and spawn_blocking results, abort before and during a run, exception text,
 * short tasks that are not held back by blocked ones, teardown and bounded stop. The channel,
 * one-shot and select tests cover full, closed and dropped ends, and the block-queue test runs a
 * real producer thread and consumer thread over two slots. Latches order the steps so that each
 * assertion runs only once a task has really started or been released. sleep_for with a stop token
 * is what lets a stopped task end promptly.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrix {
namespace {

using namespace std::chrono_literals;

// Both spawn forms accept bodies with or without a std::stop_token, and wait returns a Result that
// carries the body's return value, 41 + 1 = 42 here; a void body gives an ok Result<void>.
TEST(Runtime, SpawnGivesTheValue) {
  Runtime rt;
  auto task = rt.spawn([] { return 41 + 1; });
  auto result = task.wait();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 42);

  auto none = rt.spawn_blocking([](std::stop_token) {});
  EXPECT_TRUE(none.wait().ok());
}

// The body loops on sleep_for, which returns early once the token is stopped, so abort can end it;
// the latch makes sure abort lands while the body runs, not before it starts.
TEST(Runtime, AbortStopsARunningTaskAndAwaitEnds) {
  Runtime rt;
  std::latch started(1);
  auto task = rt.spawn([&](std::stop_token stop) {
    started.count_down();
    while (!stop.stop_requested()) sleep_for(10s, stop);
    return 1;
  });
  started.wait();
  task.abort();
  // join_for bounds the wait, so an abort that fails to reach the body fails the test instead of
  // hanging it.
  ASSERT_TRUE(task.join_for(5s));
  auto result = task.wait();
  ASSERT_FALSE(result.ok());
  // The Result is an error even though the body returns 1 after its loop, and the text names the
  // task id.
  EXPECT_EQ(result.error(), "task " + std::to_string(task.id()) + " was cancelled");
}

TEST(Runtime, AbortedBeforeStartNeverRuns) {
  // The test relies on these limits keeping the queued task from starting while blocker waits on
  // the latch.
  Runtime rt(Runtime::Limits{1, 1});
  std::latch release(1);
  auto blocker = rt.spawn([&] { release.wait(); });
  std::atomic<bool> ran{false};
  auto queued = rt.spawn([&] { ran = true; });
  queued.abort();
  // The release comes only after abort, so queued is cancelled while it still waits to start; its
  // wait then fails and its body never sets ran.
  release.count_down();
  EXPECT_FALSE(queued.wait().ok());
  EXPECT_TRUE(blocker.wait().ok());
  EXPECT_FALSE(ran);
}

TEST(Runtime, ExceptionBecomesTheFailureText) {
  Runtime rt;
  // The failure text quotes the exception's message and escapes the quotes inside it with
  // backslashes.
  auto task = rt.spawn_blocking([]() -> int { throw std::runtime_error("no \"rustdesk\" here"); });
  auto result = task.wait();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "task " + std::to_string(task.id()) + " panicked with message \"no \\\"rustdesk\\\" here\"");
}

TEST(Runtime, LongBlockedTaskDoesNotDelayAShortOne) {
  Runtime rt;
  std::latch release(1);
  // More long tasks than a machine has cores, on both pools.
  std::vector<TaskHandle<void>> long_tasks;
  // Sixteen of each kind, 32 in all, wait on one latch; the short tasks below must still finish
  // within 10 s.
  for (int i = 0; i < 16; ++i) {
    long_tasks.push_back(rt.spawn([&] { release.wait(); }));
    long_tasks.push_back(rt.spawn_blocking([&] { release.wait(); }));
  }
  // The short tasks finish although every long one still waits.
  auto short_task = rt.spawn([] { return 7; });
  auto short_blocking = rt.spawn_blocking([] { return 8; });
  EXPECT_TRUE(short_task.join_for(10s));
  EXPECT_TRUE(short_blocking.join_for(10s));
  // This check runs before the release, which proves the long tasks were still blocked when the
  // short ones finished.
  for (auto& t : long_tasks) EXPECT_FALSE(t.is_finished());
  release.count_down();
  // Every long task is waited on before rt goes out of scope, so teardown does not have to stop
  // them.
  for (auto& t : long_tasks) EXPECT_TRUE(t.wait().ok());
}

TEST(Runtime, TeardownStopsRunningTasks) {
  // The handle outlives the runtime, so its result has to stay readable after the Runtime
  // destructor has run.
  TaskHandle<int> running;
  {
    Runtime rt;
    std::latch started(1);
    running = rt.spawn([&](std::stop_token stop) {
      started.count_down();
      sleep_for(1h, stop);
      return 5;
    });
    started.wait();
  }
  // Leaving the scope destroyed rt; the hour-long sleep could only end because teardown stopped
  // its token, which leaves a finished handle with a failed result.
  EXPECT_TRUE(running.is_finished());
  EXPECT_FALSE(running.wait().ok());
}

TEST(Runtime, BoundedStopEndsTasksThatHonourTheirToken) {
  Runtime rt;
  std::latch started(2);
  auto worker = rt.spawn([&](std::stop_token stop) {
    started.count_down();
    sleep_for(1h, stop);
  });
  auto blocking = rt.spawn_blocking([&](std::stop_token stop) {
    started.count_down();
    sleep_for(1h, stop);
  });
  started.wait();
  // stop_within returns true because both bodies watch their token, and afterwards no worker
  // threads remain.
  EXPECT_TRUE(rt.stop_within(1h));
  EXPECT_TRUE(worker.is_finished());
  EXPECT_TRUE(blocking.is_finished());
  EXPECT_EQ(rt.worker_threads(), 0u);
  // Nothing starts any more: a late task is cancelled at once.
  auto late = rt.spawn([] { return 1; });
  EXPECT_FALSE(late.wait().ok());
}

TEST(Runtime, BoundedStopLeavesATaskThatIgnoresItsToken) {
  std::latch release(1);
  // The runtime is held in a unique_ptr so that it is destroyed only at the end, after the task
  // that ignores its token has returned.
  auto rt = std::make_unique<Runtime>();
  std::latch started(1);
  auto stuck = rt->spawn([&] {
    started.count_down();
    release.wait();  // deaf to the stop request
    return 2;
  });
  std::atomic<bool> queued_ran{false};
  started.wait();
  // The 50 ms bound runs out because the body waits on the latch and not on the token, so
  // stop_within reports false and the task keeps running.
  EXPECT_FALSE(rt->stop_within(50ms));
  EXPECT_FALSE(stuck.is_finished());
  auto after = rt->spawn([&] { queued_ran = true; });
  // Even a bounded stop that failed refuses new work: the later task is cancelled and its body
  // never runs.
  EXPECT_FALSE(after.wait().ok());
  EXPECT_FALSE(queued_ran);
  // Once the task returns by itself, the runtime can go.
  release.count_down();
  EXPECT_TRUE(stuck.join_for(1h));
  // The runtime is destroyed only after the stuck task has finished.
  rt.reset();
}

TEST(Runtime, SleepWakesOnStop) {
  std::stop_source source;
  // sleep_for returns true when the whole time has passed and false when a stop cut it short, here
  // about 20 ms into an hour.
  EXPECT_TRUE(sleep_for(1ms, source.get_token()));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  EXPECT_FALSE(sleep_for(1h, source.get_token()));
}

TEST(Channel, TrySendReportsFullAndClosed) {
  // Capacity 2: two sends fit, and the third reports Full until a receive frees a slot.
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(3), SendStatus::Sent);
  // A close from the receiving side makes senders see Closed, while items 2 and 3 that were
  // already queued can still be received.
  rx.close();
  EXPECT_EQ(tx.try_send(4), SendStatus::Closed);
  EXPECT_TRUE(tx.is_closed());
  // What was queued before the close can still be taken.
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, RecvEndsWhenAllSendersAreGone) {
  auto [tx, rx] = make_channel<std::string>(4);
  // Copying the sender gives two senders, and recv yields nullopt only once both copies are gone.
  auto second = tx;
  ASSERT_EQ(second.try_send("a"), SendStatus::Sent);
  Runtime rt;
  // Both senders move into the task and are destroyed when it ends, which is what ends the third
  // recv.
  auto producer = rt.spawn([tx = std::move(tx), second = std::move(second)]() mutable {
    std::this_thread::sleep_for(20ms);
    (void)tx.send("b");
  });
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(producer.wait().ok());
}

TEST(Channel, BlockingSendWaitsForRoomAndReceiverLoss) {
  // Capacity 1 with one item already queued, so the spawned send(2) has to block until recv frees
  // the slot.
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  Runtime rt;
  auto sender = rt.spawn([tx = std::move(tx)]() mutable { return tx.send(2); });
  // The 30 ms wait failing shows that send waits on a full queue instead of dropping the item.
  EXPECT_FALSE(sender.join_for(30ms));
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(*sender.wait());
  EXPECT_EQ(rx.recv(), 2);
}

TEST(Channel, TimedReceiveTexts) {
  auto [tx, rx] = make_channel<int>(1);
  // With nothing queued and a live sender, recv_timeout fails with the timeout text; once the
  // sender is dropped, an empty channel fails with the closed text instead.
  auto timed_out = rx.recv_timeout(10ms);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "timed out waiting on channel");
  ASSERT_EQ(tx.try_send(9), SendStatus::Sent);
  EXPECT_EQ(*rx.recv_timeout(10ms), 9);
  { auto gone = std::move(tx); }
  auto closed = rx.recv_timeout(1s);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "channel is empty and sending half is closed");
}

TEST(OneShot, ValueOrClosedWhenTheSenderIsDropped) {
  {
    // A one-shot carries a single value; send returns true while the receiver exists.
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(rx.is_complete());
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(rx.wait(), 3);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    Runtime rt;
    // The sender is only captured, never used; it is destroyed when the detached task ends after
    // 10 ms, which wakes wait with nullopt and marks the receiver complete.
    rt.spawn_detached([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(rx.wait(), std::nullopt);
    EXPECT_TRUE(rx.is_complete());
  }
  {
    auto [tx, rx] = make_oneshot<bool>();
    // recv_timeout on a one-shot uses the same two texts as the channel.
    auto waited = rx.recv_timeout(10ms);
    EXPECT_EQ(waited.error(), "timed out waiting on channel");
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_timeout(1s).error(), "channel is empty and sending half is closed");
  }
  {
    // Once the receiver is gone, send returns false.
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Select, PicksStopOrTheNextItem) {
  // select_recv waits on the stop receiver and the channel together and reports which of them woke
  // it.
  auto [stop_tx, stop_rx] = make_stop_signal();
  auto [tx, rx] = make_channel<int>(8);

  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  auto first = select_recv(stop_rx, rx);
  EXPECT_EQ(first.kind, Selected<int>::Kind::Item);
  EXPECT_EQ(first.item, 1);

  // An item that arrives while waiting.
  Runtime rt;
  // tx is captured by reference because the test keeps using it below; the task sends 2 after
  // select_recv has started waiting.
  auto later = rt.spawn([&tx = tx] {
    std::this_thread::sleep_for(20ms);
    return tx.try_send(2);
  });
  auto second = select_recv(stop_rx, rx);
  EXPECT_EQ(second.kind, Selected<int>::Kind::Item);
  EXPECT_EQ(second.item, 2);
  EXPECT_EQ(*later.wait(), SendStatus::Sent);

  // A stop that arrives while waiting; stop also wins over queued items.
  auto stopper = rt.spawn([stop = std::move(stop_tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    // send({}) fires the stop; from then on select_recv answers Stopped even with item 3 queued,
    // so the stop wins over the queue.
    stop.send({});
  });
  auto third = select_recv(stop_rx, rx);
  EXPECT_EQ(third.kind, Selected<int>::Kind::Stopped);
  ASSERT_EQ(tx.try_send(3), SendStatus::Sent);
  EXPECT_EQ(select_recv(stop_rx, rx).kind, Selected<int>::Kind::Stopped);
}

TEST(Select, DroppedStopSenderAndClosedChannel) {
  {
    auto [stop_tx, stop_rx] = make_stop_signal();
    auto [tx, rx] = make_channel<int>(1);
    Runtime rt;
    // A stop sender dropped without sending counts as a stop, just as a sent one does.
    rt.spawn_detached([stop = std::move(stop_tx)]() mutable { std::this_thread::sleep_for(20ms); });
    EXPECT_EQ(select_recv(stop_rx, rx).kind, Selected<int>::Kind::Stopped);
  }
  {
    auto [stop_tx, stop_rx] = make_stop_signal();
    auto [tx, rx] = make_channel<int>(1);
    { auto gone = std::move(tx); }
    // With a live stop sender and no channel sender left, select_recv reports Closed.
    EXPECT_EQ(select_recv(stop_rx, rx).kind, Selected<int>::Kind::Closed);
  }
  {
    auto [stop_tx, stop_rx] = make_stop_signal();
    auto [tx, rx] = make_channel<int>(1);
    std::stop_source source;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(20ms);
      source.request_stop();
    });
    // The optional std::stop_token argument also ends the wait with Stopped once a stop is
    // requested.
    EXPECT_EQ(select_recv(stop_rx, rx, source.get_token()).kind, Selected<int>::Kind::Stopped);
  }
}

// The capture path's queue as it runs: an audio callback's thread sends, the pump's thread
// receives. Each block carries its number in its first two elements and a pattern of that number
// in the rest, and its length varies; the producer sends the next block only once this one went
// in (a full queue drops; this producer tries again). Every block must arrive whole, once and in
// order. Two slots of long blocks, many times over, give a receiver that looks at a slot before
// the producer's copy into it is done every chance to be seen doing so.
TEST(BlockQueue, EveryBlockArrivesWholeAndInOrderBetweenTwoThreads) {
  constexpr std::size_t kLength = 2048;
  constexpr std::uint32_t kBlocks = 100000;
  // Two slots of up to kLength elements each; shorter blocks go in as spans of their own length.
  auto [tx, rx] = make_block_queue<std::int16_t>(2, kLength);
  // Lengths run from 2048 down to 1988; block 100, for example, gets 2048 - 100 % 61 = 2048 - 39 =
  // 2009 elements.
  const auto length_of = [](std::uint32_t number) { return kLength - number % 61; };
  // Elements 0 and 1 hold the low and high 16 bits of the block number, so numbers above 65535
  // still fit (kBlocks is 100000); the rest hold number * 7 + at, cut to 16 bits.
  const auto element = [](std::uint32_t number, std::size_t at) -> std::int16_t {
    if (at == 0) return static_cast<std::int16_t>(number & 0xFFFF);
    if (at == 1) return static_cast<std::int16_t>(number >> 16);
    return static_cast<std::int16_t>(number * 7 + at);
  };

  // The producer refills one buffer for every block, so the test passes only if try_send has
  // copied a span before the next refill overwrites it.
  std::thread producer([&, tx = std::move(tx)]() mutable {
    std::vector<std::int16_t> block(kLength);
    for (std::uint32_t n = 0; n < kBlocks; ++n) {
      const std::size_t length = length_of(n);
      for (std::size_t i = 0; i < length; ++i) block[i] = element(n, i);
      // On Full the producer yields and then retries the same block, so no block is skipped.
      while (tx.try_send(std::span<const std::int16_t>(block.data(), length)) == SendStatus::Full)
        std::this_thread::yield();
    }
  });  // the sender goes with the thread's end: the receiver then drains and is told Closed

  std::uint32_t received = 0;
  std::string fault;
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    // Nobody fires this stop sender, so the loop ends only when the queue reports Closed after the
    // producer's sender is gone.
    auto [stop_tx, stop_rx] = make_stop_signal();
    std::vector<std::int16_t> out;
    using Kind = Selected<std::vector<std::int16_t>>::Kind;
    while (select_recv_into(stop_rx, rx, out) == Kind::Item) {
      const std::uint32_t n = received++;
      // After the first fault the loop still drains and counts but checks nothing more, so fault
      // names the earliest bad block.
      if (!fault.empty()) continue;
      const auto half = [&](std::size_t at) -> std::uint32_t {
        // A missing element reads as 0xFFFF, so a block that is too short decodes to a number no
        // real block has.
        return at < out.size() ? static_cast<std::uint16_t>(out[at]) : 0xFFFF;
      };
      // Block 70000, for example, arrives as 4464 and 1, and 4464 | 1 << 16 = 70000.
      const std::uint32_t number = half(0) | half(1) << 16;
      if (number != n) {
        fault = "block " + std::to_string(n) + " came as block " + std::to_string(number);
      } else if (out.size() != length_of(n)) {
        fault = "block " + std::to_string(n) + " has " + std::to_string(out.size()) + " elements, not " +
                std::to_string(length_of(n));
      } else {
        // The check starts at 2 because elements 0 and 1 were already checked through the number.
        for (std::size_t i = 2; i < out.size() && fault.empty(); ++i)
          if (out[i] != element(n, i))
            fault = "block " + std::to_string(n) + " differs at element " + std::to_string(i) + " (a block not whole)";
      }
    }
  });
  // fault and received are shared without locks, so both threads are joined before the test reads
  // them.
  producer.join();
  consumer.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(received, kBlocks);
}

}  // namespace
}  // namespace tavrix
