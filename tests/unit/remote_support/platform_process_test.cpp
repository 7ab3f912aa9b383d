// The process and error-text facilities under the launcher, against real processes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <random>

#include "platform/paths.h"
#include "platform/process.h"
#include "temp_folder.h"

extern char** environ;

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

pid_t spawn_sleeper(const fs::path& program) {
  std::string p = program.string();
  char arg[] = "30";
  char* argv[] = {p.data(), arg, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(KillByName, EndsOnlyProcessesOfThatExactName) {
  test::TempFolder folder;
  // Names no other test uses, so parallel tests never see each other's processes.
  const std::string name = "tvx" + std::to_string(std::random_device{}() % 1000000);
  const fs::path target = folder.path() / name;
  const fs::path longer = folder.path() / (name + "-other");
  fs::copy_file("/bin/sleep", target);
  fs::copy_file("/bin/sleep", longer);
  const pid_t victim = spawn_sleeper(target);
  const pid_t bystander = spawn_sleeper(longer);
  // Wait until both have executed their programs, so the names are what the test expects.
  for (int i = 0; i < 200; ++i) {
    std::error_code a, b;
    if (fs::read_symlink("/proc/" + std::to_string(victim) + "/exe", a) == target &&
        fs::read_symlink("/proc/" + std::to_string(bystander) + "/exe", b) == longer) break;
    usleep(10000);
  }

  EXPECT_EQ(kill_user_processes_named(name), 1u);

  int status = 0;
  ASSERT_EQ(waitpid(victim, &status, 0), victim);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "a process of another name was ended";
  kill(bystander, SIGKILL);
  waitpid(bystander, &status, 0);
  EXPECT_EQ(kill_user_processes_named(name), 0u);
}

TEST(CapturedRun, CapturesBothStreamsAndTheExitCode) {
  auto run = run_captured("/bin/sh", {"-c", "printf 'out'; printf 'err' >&2; read x; exit 7"}, std::chrono::seconds(5));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_EQ(run->standard_output, "out");
  EXPECT_EQ(run->standard_error, "err");
}

TEST(CapturedRun, EndsWhatTheProgramLeftHoldingItsOutput) {
  // The program exits at once, but a child it left behind keeps the output open for 30 s.
  const auto start = std::chrono::steady_clock::now();
  auto run = run_captured("/bin/sh", {"-c", "sleep 30 & echo started"}, std::chrono::milliseconds(500));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->standard_output, "started\n");
}

TEST(ResourcesFolder, BesideTheExecutableElseTheInstallsSharedData) {
  // The installed program lives in <prefix>/lib/tavrix_desktop; its resources are the prefix's.
  for (const char* prefix : {"usr", "opt/Orvane (test)"}) {
    SCOPED_TRACE(prefix);
    test::TempFolder folder;
    const fs::path installed = folder.path() / prefix / "lib" / "tavrix_desktop" / "tavrix_desktop";
    EXPECT_EQ(app_resources_dir(installed), folder.path() / prefix / "share" / "tavrix_desktop");
    fs::create_directories(installed.parent_path() / "resources");
    EXPECT_EQ(app_resources_dir(installed), installed.parent_path() / "resources");
  }
}

}  // namespace
}  // namespace tavrix::platform
