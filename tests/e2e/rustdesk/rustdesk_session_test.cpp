// Remote-support sessions against the fake RustDesk on a real X11 desktop (Xvfb + openbox).
#include <gtest/gtest.h>

#include <thread>

#include "e2e/rustdesk/rustdesk_fixture.h"
#include "platform/program_window.h"
#include "remote_support/rustdesk_program.h"

namespace tavrix::test {
namespace {

using RustDeskSession = RustDeskWorld;

// Host mode: the copy in resources is found, the installed copy answers the ID, and a copy of the
// same name running from another folder must be stopped.
TEST_F(RustDeskSession, HostModeConfiguresRestartsAndAnswersTheInstalledCopysId) {
  const fs::path found = place_fake(resources() / "rustdesk" / name());
  // The installed copy has no ID yet on its first try, as right after RustDesk's start.
  const fs::path installed = place_fake(installed_copy(), "id-stdout.1=skip waiting for service\\n\nid-stdout=executing get id\\r\\nID: 123 456 789\\r\\n\n");
  // This copy shares the test's name but lies outside resources, so only a stop by name can end
  // it.
  const pid_t earlier = start_running(place_fake(root() / "elsewhere" / name()));

  // The mode has spaces and a capital letter, yet the session must report "host".
  auto session = run_rustdesk_support(places(), "  Host ", std::string("987654321"));

  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session->mode, "host");
  EXPECT_EQ(session->executable, found.string());
  EXPECT_EQ(session->id, "123456789");
  EXPECT_EQ(session->password, std::nullopt);
  // The whole file must match exactly, so any extra key written by the client fails the test.
  EXPECT_EQ(read_text(config_file()), "approve-mode = 'click'\nverification-method = 'use-permanent-password'\n");
  EXPECT_TRUE(has_ended(earlier)) << "the RustDesk that ran before was not stopped";
  // Two asks: the first gives no ID, and the second gives one with spaces that must come back as
  // 123456789.
  EXPECT_EQ(get_id_runs(installed), 2);
  EXPECT_EQ(get_id_runs(found), 0) << "the found executable is asked only when the installed copy never answers";
  // A run with no arguments of the found executable is the restart.
  EXPECT_TRUE(wait_for_run("", std::chrono::seconds(2), found)) << "RustDesk was not started again";
  EXPECT_TRUE(runs_with_first_arg("--connect").empty());
}

TEST_F(RustDeskSession, ViewerModeWaitsForTheWindowActivatesItAndConnectsToTheTrimmedId) {
  // The window opens late and minimised: the client must wait for it and restore it.
  const fs::path found = place_fake(resources() / "rustdesk" / name(), "window-iconic=1\nwindow-delay-ms=400\n");

  auto session = run_rustdesk_support(places(), "viewer", std::string(" \t 123456789\u00A0 "));

  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session->mode, "viewer");
  EXPECT_EQ(session->executable, found.string());
  EXPECT_EQ(session->id, std::nullopt);
  EXPECT_EQ(session->password, std::nullopt);

  // Exactly one start without arguments means the client launched the interface once.
  auto ui = runs_with_first_arg("");
  ASSERT_EQ(ui.size(), 1u);
  auto window = wait_for_window_of(ui[0].pid, std::chrono::seconds(1));
  ASSERT_TRUE(window);
  // active_window reads _NET_ACTIVE_WINDOW from the root window.
  EXPECT_EQ(active_window(), window) << "RustDesk's window was not activated";
  EXPECT_TRUE(window_is_viewable(*window)) << "RustDesk's window is still minimised";

  auto connect = wait_for_run("--connect", std::chrono::seconds(2));
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->executable, found);
  EXPECT_EQ(connect->args, (std::vector<std::string>{"--connect", "123456789"}));
  EXPECT_FALSE(fs::exists(config_file())) << "viewer mode leaves the configuration alone";
}

TEST_F(RustDeskSession, AnIdWithShellCharactersReachesRustDeskAsOneArgument) {
  place_fake(resources() / "rustdesk" / name());
  // If any shell interpreted the ID, the touch would create the file "pwned" in the sandbox.
  const std::string id = "1; touch " + (root() / "pwned").string() + " $(id) `id` 'a b' \"c\" | >x";

  auto session = run_rustdesk_support(places(), "viewer", "  " + id + "  ");

  ASSERT_TRUE(session.ok()) << session.error();
  auto connect = wait_for_run("--connect", std::chrono::seconds(2));
  ASSERT_TRUE(connect);
  // After only the outer spaces are trimmed, the ID must arrive byte for byte as a single argv
  // entry.
  EXPECT_EQ(connect->args, (std::vector<std::string>{"--connect", id}));
  EXPECT_FALSE(fs::exists(root() / "pwned"));
}

TEST_F(RustDeskSession, ViewerModeWithoutAnIdOnlyRestartsRustDesk) {
  const fs::path found = place_fake(resources() / "rustdesk" / name());
  struct Case {
    const char* mode;
    std::optional<std::string> remote_id;
  };
  // The three cases are viewer with no ID, an empty mode with a blank ID, and an unknown mode with
  // an empty ID. All are expected to act as viewer without an ID.
  const Case cases[] = {{"viewer", std::nullopt}, {"", std::string(" \t ")}, {"hostess", std::string()}};
  std::size_t starts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
    auto session = run_rustdesk_support(places(), c.mode, c.remote_id);
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session->mode, "viewer");
    EXPECT_EQ(session->executable, found.string());
    EXPECT_EQ(session->id, std::nullopt);
    ++starts;
    // Each request stops the RustDesk of the one before: at most one runs at a time.
    auto ui = wait_for_run("", std::chrono::seconds(2));
    ASSERT_TRUE(ui);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Run records stay in the state folder across cases, so after n requests n plain starts are
    // expected. The loop allows 2 s for a record to appear.
    while (runs_with_first_arg("").size() < starts && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(runs_with_first_arg("").size(), starts);
  }
  EXPECT_TRUE(runs_with_first_arg("--connect").empty());
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(RustDeskSession, NoExecutableFailsInBothModesAndTouchesNothing) {
  // Started before the client fails; it must survive, because a failed lookup stops nothing.
  const pid_t running = start_running(place_fake(root() / "elsewhere" / name()));
  // A folder that looks like the program, a program whose name does not begin with rustdesk,
  // and RustDesk itself without an execute bit.
  fs::create_directories(resources() / "rustdesk" / "rustdesk.appimage");
  place_fake(app_folder() / "my-rustdesk");
  const fs::path not_executable = place_fake(resources() / "rustdesk" / "rustdesk-host=support.example.com,key=abc");
  // Removes every execute bit, including the owner bit that place_fake added.
  fs::permissions(not_executable, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);

  for (const char* mode : {"host", "viewer"}) {
    SCOPED_TRACE(mode);
    auto session = run_rustdesk_support(places(), mode, std::string("123456789"));
    ASSERT_FALSE(session.ok());
    // The same exact message is expected in both modes.
    EXPECT_EQ(session.error(),
              "RustDesk executable not found. Put rustdesk-host=... into resources/rustdesk/ before building the desktop app.");
  }
  EXPECT_FALSE(has_ended(running)) << "a running RustDesk was stopped";
  EXPECT_TRUE(find_rustdesk_window());
  // Not even the rustdesk configuration folder may be created.
  EXPECT_FALSE(fs::exists(config_file().parent_path()));
  // Only the run of the copy started above is recorded.
  EXPECT_EQ(runs().size(), 1u) << "nothing but the RustDesk that was already running may start";
}

// With window=none the client would wait 10 s; a stop requested after 500 ms must end the wait
// well before 5 s.
TEST_F(RustDeskSession, AStopRequestEndsTheWindowWaitEarly) {
  place_fake(resources() / "rustdesk" / name(), "window=none\n");
  std::stop_source stop;
  // The jthread is declared after the stop_source, so it is joined before stop is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();

  // The stop token is the fourth argument; without it, nothing could end the wait early.
  auto session = run_rustdesk_support(places(), "viewer", std::string("123456789"), stop.get_token());

  EXPECT_FALSE(session.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the 10 s window wait ran on";
  EXPECT_TRUE(runs_with_first_arg("--connect").empty());
}

// The fake's window takes its WM_CLASS from the name it was started by, as GTK does for RustDesk.
// Each name here is a link to a copy of this test's own name: the process's executable, by which
// RustDesk stops find their processes, stays this test's own, so no other test's stop ends it.
fs::path link_started_as(const fs::path& program, const std::string& name) {
  // program lies in root/elsewhere, so the link goes to root/started-as/<name>. create_symlink
  // throws if the link exists, so each name can be used only once per test.
  const fs::path link = program.parent_path().parent_path() / "started-as" / name;
  fs::create_directories(link.parent_path());
  fs::create_symlink(program, link);
  return link;
}

// The names beginning with rustdesk, in any case, are expected to be taken, while remote-helper
// and my-rustdesk are not.
TEST_F(RustDeskSession, WindowLookupTakesTheTitledWindowOfAProgramNamedRustDesk) {
  // No window may be found before any fake runs.
  EXPECT_EQ(find_rustdesk_window(), std::nullopt);
  const fs::path program = place_fake(root() / "elsewhere" / name());
  struct Case {
    const char* started_as;
    bool taken;
  };
  const Case cases[] = {
      {"rustdesk", true},
      {"rustdesk-host=support.example.com,key=abc", true},
      {"RustDesk", true},
      {"remote-helper", false},
      {"my-rustdesk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.started_as);
    const pid_t pid = start_running(link_started_as(program, c.started_as));
    auto window = wait_for_window_of(pid, std::chrono::seconds(1));
    ASSERT_TRUE(window);
    EXPECT_EQ(find_rustdesk_window(), c.taken ? std::optional(platform::ProgramWindow{*window}) : std::nullopt);
    // Each case's copy is ended before the next starts, so only one candidate window exists at a
    // time.
    end_running(pid, *window);
  }
}

TEST_F(RustDeskSession, WindowLookupByOneClassMatchesClassAndTitleOnly) {
  // Started as "rustdesk", so its window's class comes from that name and not from the
  // executable's own name.
  const pid_t pid = start_running(link_started_as(place_fake(root() / "elsewhere" / name()), "rustdesk"));
  auto window = wait_for_window_of(pid, std::chrono::seconds(1));
  ASSERT_TRUE(window);
  // Upper-case class and lower-case title still match this window, so the case of both is expected
  // to be ignored.
  EXPECT_EQ(platform::find_program_window("RUSTDESK", "rustdesk"), platform::ProgramWindow{*window});
  // A longer title must not match.
  EXPECT_EQ(platform::find_program_window("rustdesk", "RustDesk - Remote"), std::nullopt);
  // The title alone is not enough when the class differs.
  EXPECT_EQ(platform::find_program_window("FLUTTER_RUNNER_WIN32_WINDOW", "RustDesk"), std::nullopt);
  // The test's executable name starts with rustdesk-e2e, but the class follows the started-as
  // name, so this must not match.
  EXPECT_EQ(platform::find_program_window("rustdesk-e2e", "RustDesk"), std::nullopt);
}

TEST_F(RustDeskSession, ViewerModeFindsTheWindowOfARustDeskNamedForItsHost) {
  // The name the remote-support instructions recommend; GTK classes its window by it.
  const fs::path found = place_fake(resources() / "rustdesk" / "rustdesk-host=support.example.com,key=abc");

  auto session = run_rustdesk_support(places(), "viewer", std::string("123456789"));

  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session->executable, found.string());
  // One plain start shows that the client launched the interface.
  auto ui = runs_with_first_arg("");
  ASSERT_EQ(ui.size(), 1u);
  auto window = wait_for_window_of(ui[0].pid, std::chrono::seconds(1));
  ASSERT_TRUE(window);
  EXPECT_EQ(active_window(), window) << "RustDesk's window was not activated";
  auto connect = wait_for_run("--connect", std::chrono::seconds(2));
  ASSERT_TRUE(connect);
  // The connect must come from the same found file.
  EXPECT_EQ(connect->executable, found);
}

}  // namespace
}  // namespace tavrix::test
