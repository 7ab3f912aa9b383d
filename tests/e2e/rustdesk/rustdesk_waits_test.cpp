// The remote-support paths whose length is set by RustDesk's time limits: each waits 5 to 12 s.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/rustdesk/rustdesk_fixture.h"
#include "remote_support/rustdesk_program.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using RustDeskWaits = RustDeskWorld;

// No installed copy is placed, so the client falls back to the found executable. It is expected to
// ask only once, and only after at least 12 s.
TEST_F(RustDeskWaits, HostModeWithoutAnInstalledCopyAsksTheFoundExecutableOnceAfterTwelveSeconds) {
  const fs::path found = place_fake(resources() / "rustdesk" / name(),
                                    "id-stdout=skip config\\nexecuting `--get-id`\\n\\n 111 222 333\\n");
  const auto start = Clock::now();

  // No remote ID is given in host mode.
  auto session = run_rustdesk_support(places(), "host", std::nullopt);

  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_GE(Clock::now() - start, 12s);
  // The ID is expected with its spaces removed.
  EXPECT_EQ(session->id, "111222333");
  EXPECT_EQ(get_id_runs(found), 1);
}

TEST_F(RustDeskWaits, ViewerModeGivesUpWhenRustDesksWindowNeverAppears) {
  place_fake(resources() / "rustdesk" / name(), "window=none\n");
  const auto start = Clock::now();

  auto session = run_rustdesk_support(places(), "viewer", std::string("123456789"));

  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "RustDesk window did not appear in time");
  // The lower and upper bounds frame the client's 10 s window wait.
  EXPECT_GE(Clock::now() - start, 10s);
  EXPECT_LT(Clock::now() - start, 20s);
  // One plain start and no connect: the client gives up after launching.
  EXPECT_EQ(runs_with_first_arg("").size(), 1u);
  EXPECT_TRUE(runs_with_first_arg("--connect").empty());
}

TEST_F(RustDeskWaits, ViewerModeConnectsAtOnceWhenTheWindowOutlivesTheStop) {
  // Started from a file of another name, this RustDesk is not ended by the stop, and its
  // minimised window stays for the whole 5 s of waiting.
  const fs::path found = place_fake(resources() / "rustdesk" / "rustdesk-host=abc", "window-iconic=1\n");
  // Started by the test before the session, under a name the client's stop does not cover.
  const pid_t running = start_running(found);
  auto window = wait_for_window_of(running, 1s);
  ASSERT_TRUE(window);
  const auto start = Clock::now();

  // Surrounding spaces on the ID are expected to be trimmed.
  auto session = run_rustdesk_support(places(), "viewer", std::string(" 555666777 "));

  ASSERT_TRUE(session.ok()) << session.error();
  // The client is expected to wait the full 5 s before it connects.
  EXPECT_GE(Clock::now() - start, 5s);
  auto connect = wait_for_run("--connect", 2s);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->args, (std::vector<std::string>{"--connect", "555666777"}));
  EXPECT_EQ(runs_with_first_arg("").size(), 1u) << "no second user interface may start";
  EXPECT_FALSE(window_is_viewable(*window)) << "the window must not be restored or activated";
  EXPECT_FALSE(has_ended(running));
}

}  // namespace
}  // namespace tavrix::test
