// A document's calls that wait for their answers: a bounded count, one place per call, freed once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/in_flight.h"

namespace tavrix {
namespace {

using Count = std::shared_ptr<std::atomic<std::size_t>>;
Count fresh() { return std::make_shared<std::atomic<std::size_t>>(0); }

TEST(CallsInFlight, TheCallAfterTheLimitIsRefusedUntilAnAnswerFreesAPlace) {
  Count count = fresh();
  std::vector<InFlightTicket> held;
  for (std::size_t i = 0; i < kMaxCallsInFlight; ++i) {
    held.emplace_back(count);
    ASSERT_FALSE(held.back().take("desktop_app_info")) << i;
  }
  InFlightTicket over(count);
  EXPECT_EQ(over.take("desktop_server_reachable"),
            "Command desktop_server_reachable refused: the page already waits for 4096 answers");
  // A refused call took no place: its own answer (the refusal) frees nothing.
  over.answered();
  EXPECT_EQ(count->load(), kMaxCallsInFlight);
  held.front().answered();
  EXPECT_FALSE(InFlightTicket(count).take("desktop_app_info"));
}

TEST(CallsInFlight, AnAnswerFreesItsPlaceOnce_AndANewDocumentCountsAnew) {
  Count first = fresh();
  InFlightTicket a(first), b(first);
  ASSERT_FALSE(a.take("x", 2));
  ASSERT_FALSE(b.take("x", 2));
  EXPECT_TRUE(InFlightTicket(first).take("x", 2));
  a.answered();
  a.answered();
  EXPECT_EQ(first->load(), 1u);
  // The next document's count: the old document's late answer leaves it alone.
  Count second = fresh();
  InFlightTicket c(second);
  ASSERT_FALSE(c.take("x", 1));
  b.answered();
  EXPECT_EQ(second->load(), 1u);
  EXPECT_TRUE(InFlightTicket(second).take("x", 1));
}

TEST(CallsInFlight, AnswersFromOtherThreadsFreeEveryPlace) {
  Count count = fresh();
  std::vector<InFlightTicket> tickets;
  for (int i = 0; i < 1000; ++i) {
    tickets.emplace_back(count);
    ASSERT_FALSE(tickets.back().take("x"));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < tickets.size(); i += 4) tickets[i].answered();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count->load(), 0u);
}

}  // namespace
}  // namespace tavrix
