/*
 * Tests the desktop helpers: find_program searching PATH, program_output running a program within
 * a time limit, open_with_default_handler, and show_file_in_file_manager. The ProgramFolder
 * fixture builds a temporary folder of shell scripts and points PATH at chosen subfolders,
 * restoring PATH afterwards. The FileManager test swaps the session bus address for one that leads
 * nowhere, then puts the old value back.
 */
#include "platform/desktop_open.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder from mkdtemp, and TearDown puts the saved PATH back so a test's
// PATH does not carry into the next.
class ProgramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavrix-programs-XXXXXX").string();
    dir_ = fs::path(::mkdtemp(pattern.data()));
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Without executable, the script gets only owner read and write, which makes a file that is
  // found but cannot be run.
  fs::path script(const std::string& folder, const std::string& name, const std::string& body, bool executable = true) {
    fs::create_directories(dir_ / folder);
    const fs::path file = dir_ / folder / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return file;
  }
  void use_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

  fs::path dir_;
  std::string saved_path_;
};

TEST_F(ProgramFolder, FindsTheFirstExecutableOnPath) {
  script("a", "tool", "exit 0", false);  // not executable: passed over
  const fs::path second = script("b", "tool", "exit 0");
  script("c", "tool", "exit 0");
  fs::create_directories(dir_ / "d" / "tool");  // a folder never counts
  // In search order, d holds only a folder named tool, a's tool is not executable and the empty
  // entry is skipped, so b's tool wins even though c has one too.
  use_path((dir_ / "d").string() + ":" + (dir_ / "a").string() + "::" + (dir_ / "b").string() + ":" +
           (dir_ / "c").string());
  EXPECT_EQ(find_program("tool"), second);
  EXPECT_EQ(find_program("missing"), std::nullopt);
  EXPECT_EQ(find_program(""), std::nullopt);
  // A name containing a slash is not searched for: that path itself must be an executable file.
  EXPECT_EQ(find_program(second.string()), second);  // a path is only checked
  EXPECT_EQ(find_program((dir_ / "a" / "tool").string()), std::nullopt);
}

TEST_F(ProgramFolder, RelativePathEntriesAreNeverSearched) {
  script("rel", "tool", "exit 0");
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // Both entries are relative, "." included, so neither is searched even with the working folder
  // at dir_.
  use_path("rel:.");
  EXPECT_EQ(find_program("tool"), std::nullopt);
}

TEST_F(ProgramFolder, OutputOnlyOfASuccessfulRun) {
  script("bin", "say", "printf '%s|' \"$@\"; read line && echo got-input; exit 0");
  script("bin", "fail", "echo partial; exit 3");
  script("bin", "hang", "sleep 30");
  // /usr/bin and /bin stay on PATH for the commands the scripts call.
  use_path((dir_ / "bin").string() + ":/usr/bin:/bin");
  // say prints its arguments joined by |, and read finds no input, so got-input is not printed.
  EXPECT_EQ(program_output({"say", "DOWNLOAD", "two words"}, std::chrono::seconds(10)),
            std::optional<std::string>("DOWNLOAD|two words|"));  // standard input is empty
  // fail prints output but exits with 3, and output counts only after an exit code of 0. hang
  // outlives its 200 ms limit, and an empty argument list names no program.
  EXPECT_EQ(program_output({"fail"}, std::chrono::seconds(10)), std::nullopt);
  EXPECT_EQ(program_output({"missing"}, std::chrono::seconds(10)), std::nullopt);
  EXPECT_EQ(program_output({"hang"}, std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_EQ(program_output({}, std::chrono::seconds(1)), std::nullopt);
}

TEST_F(ProgramFolder, DefaultHandlerMissingIsTheSystemText) {
  // PATH names a folder that does not exist, so no handler program can be found.
  use_path((dir_ / "empty").string());
  auto r = open_with_default_handler("https://example.invalid/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(FileManager, NoSessionBusMeansNoFileManager) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string value = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavrix-bus", 1);
  EXPECT_FALSE(show_file_in_file_manager("/tmp"));
  // The old address is put back if there was one; otherwise the variable is removed again.
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", value.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tavrix::platform
