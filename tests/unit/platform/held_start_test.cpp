// A program started held: the system has answered its start, and nothing of it runs until it is
// let go (or its holder goes).
#include "platform/held_start.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

// The state letter of a process in /proc/PID/stat ('t': stopped by its tracer).
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// Waits for the program's end and answers its exit code.
int exit_code_of(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HeldStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("held-start-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(HeldStartTest, NothingRunsUntilTheProgramIsLetGoByReleaseOrByItsHolderGoing) {
  for (const bool by_release : {true, false}) {
    const fs::path mark = dir_ / (by_release ? "released" : "dropped");
    auto held = HeldStart::start("/bin/sh", {"-c", "echo ran > '" + mark.string() + "'; exit 7"});
    ASSERT_TRUE(held.ok()) << held.error();
    const int pid = (*held)->pid();
    ASSERT_GT(pid, 0);
    // Stopped by the system right after its program was loaded: not one instruction ran.
    EXPECT_EQ(process_state(pid), 't');
    EXPECT_FALSE(fs::exists(mark));
    if (by_release) (*held)->release();
    else held->reset();
    EXPECT_EQ(exit_code_of(pid), 7);
    EXPECT_TRUE(fs::exists(mark)) << by_release;
  }
}

TEST_F(HeldStartTest, AStartTheSystemRefusesIsAnsweredWithItsText) {
  const fs::path script = dir_ / "no-interpreter.sh";
  std::ofstream(script) << "#!/nonexistent/interpreter\necho never\n";
  fs::permissions(script, fs::perms::owner_all);
  const fs::path not_a_program = dir_ / "text";
  std::ofstream(not_a_program) << "just text\n";
  fs::permissions(not_a_program, fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    fs::path program;
    const char* text;
  } cases[] = {
      {dir_ / "missing", "No such file or directory (os error 2)"},
      {script, "No such file or directory (os error 2)"},
      {not_a_program, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto held = HeldStart::start(c.program.string(), {});
    ASSERT_FALSE(held.ok()) << c.program;
    EXPECT_EQ(held.error(), c.text) << c.program;
  }
}

}  // namespace
}  // namespace tavrix::platform
