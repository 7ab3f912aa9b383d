// The steps of a session that need no display: the ID loop's bookkeeping, the --get-id run
// against the fake RustDesk program, and the host mode's configuration failures, all of which
// end a request before any RustDesk is stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "remote_support/rustdesk_program.h"
#include "remote_support/rustdesk_support.h"
#include "temp_folder.h"
#include "unit/media/private_mounts.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::write_file;

// Shorthands for the two shapes of a command's answer: a failed Result carrying the message, or
// the output text.
Result<std::string> fails(const char* text) { return make_error(text); }
Result<std::string> prints(const char* text) { return std::string(text); }

// The installed copy's answer either yields an ID or updates last_error. A failure, or the first
// meaningful line of output without an ID, replaces last_error. Output holding only skip or
// executing lines, or nothing at all, leaves last_error as it was, even when it is empty.
TEST(RustDeskIdLoop, InstalledCopyAnswersKeepTheLatestFailure) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    std::optional<std::string> last_error_before;
    std::optional<std::string> id;
    std::optional<std::string> last_error_after;
  };
  // For the first case, the skip line is dropped and the digits of 123 456 789 are joined into
  // 123456789. The older error stays because an ID never touches it.
  const Case cases[] = {
      {"an ID ends the loop", prints("skip x\n123 456 789"), "old", "123456789", "old"},
      {"a failure becomes the last error", fails("RustDesk command failed"), "old", std::nullopt, "RustDesk command failed"},
      {"a message without an ID", prints("skip a\nService is not running\n"), std::nullopt, std::nullopt,
       "RustDesk ID parse failed: Service is not running"},
      {"nothing but progress lines keeps the last error", prints("skip a\nexecuting b"), "old", std::nullopt, "old"},
      {"an empty output keeps no error", prints(""), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // last_error is changed in place through a reference, so each case starts from its own copy of
    // the value before.
    std::optional<std::string> last_error = c.last_error_before;
    EXPECT_EQ(take_installed_copy_answer(c.answer, last_error), c.id);
    EXPECT_EQ(last_error, c.last_error_after);
  }
}

// The found executable's answer decides the outcome. Its ID wins. Its failure alone is returned as
// is, or after the earlier error joined by "; bundled RustDesk: ". Its own message replaces the
// earlier error. Silence falls back to the earlier error, and with none gives "RustDesk returned
// empty ID".
TEST(RustDeskIdLoop, FinalAnswerOfTheFoundExecutable) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    std::optional<std::string> last_error;
    bool ok;
    std::string text;  // the ID, or the error
  };
  const Case cases[] = {
      {"its failure alone", fails("failed to run RustDesk: x"), std::nullopt, false, "failed to run RustDesk: x"},
      {"its failure after the installed copy's", fails("Error: no display"), "RustDesk command failed", false,
       "RustDesk command failed; bundled RustDesk: Error: no display"},
      {"its ID", prints("ID: 111222333"), "RustDesk command failed", true, "111222333"},
      {"its own message replaces the last error", prints("Not ready yet"), "RustDesk ID parse failed: Busy", false,
       "RustDesk ID parse failed: Not ready yet"},
      {"nothing said falls back to the last error", prints("skip a"), "RustDesk command failed", false,
       "RustDesk command failed"},
      {"nothing said by anyone", prints(""), std::nullopt, false, "RustDesk returned empty ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = take_final_answer(c.answer, c.last_error);
    ASSERT_EQ(result.ok(), c.ok);
    // Only the side that applies is read: the value on success, the error text otherwise.
    EXPECT_EQ(c.ok ? *result : result.error(), c.text);
  }
}

// Runs copies of the fake RustDesk program under the fixture's temporary folder, so every process
// it starts can be found by its exact path.
class GetIdRun : public ::testing::Test {
 protected:
  // A copy of the fake RustDesk that answers --get-id as `conf` says.
  fs::path fake(const std::string& conf) {
    // Each call numbers a fresh copy, so several fakes in one test never overwrite each other's
    // program or configuration.
    const fs::path copy = folder_.path() / ("rustdesk-unit-" + std::to_string(++copies_));
    fs::copy_file(FAKE_RUSTDESK_PATH, copy);
    // The configuration is written beside the copy as <copy>.conf, and the temporary stream is
    // closed at the end of the statement, before the copy is run.
    std::ofstream(copy.string() + ".conf") << conf;
    return copy;
  }
  TempFolder folder_;
  int copies_ = 0;
};

TEST_F(GetIdRun, AnswersTrimmedOutputOrTheFailure) {
  struct Case {
    const char* conf;
    bool ok;
    std::string text;
  };
  // The first case shows that output is trimmed at both ends while inner CR LF stays, and an
  // invalid byte comes back replaced. The third case shows that a non-zero exit with only white
  // space on stderr gives the generic "RustDesk command failed". The fourth shows that a non-zero
  // exit reports trimmed stderr even though stdout holds an ID.
  const Case cases[] = {
      {"id-stdout=\\r\\n  skip x\\r\\n ID: 42 \\xff\\r\\n\\t\n", true, "skip x\r\n ID: 42 \xEF\xBF\xBD"},
      {"id-stdout=\n", true, ""},
      {"id-exit=1\nid-stderr=  \\n\n", false, "RustDesk command failed"},
      {"id-exit=3\nid-stdout=123456789\nid-stderr=\\n  Error: service is not running \\n\n", false,
       "Error: service is not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    auto result = run_rustdesk_get_id(fake(c.conf));
    // The streamed text shows whichever side was returned, for the case that fails.
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? *result : result.error());
    EXPECT_EQ(c.ok ? *result : result.error(), c.text);
  }
}

// Start failures carry the system's error text and number: a missing file gives error 2, a file
// without execute permission gives error 13. launch_rustdesk_ui reports the same kind of failure
// under its own prefix.
TEST_F(GetIdRun, ProgramsThatCannotStart) {
  auto missing = run_rustdesk_get_id(folder_.path() / "rustdesk");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "failed to run RustDesk: No such file or directory (os error 2)");

  const fs::path plain = folder_.path() / "rustdesk-plain";
  std::ofstream(plain) << "not a program";
  auto refused = run_rustdesk_get_id(plain);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "failed to run RustDesk: Permission denied (os error 13)");

  auto ui = launch_rustdesk_ui(folder_.path() / "rustdesk");
  ASSERT_FALSE(ui.ok());
  EXPECT_EQ(ui.error(), "failed to launch RustDesk UI: No such file or directory (os error 2)");
}

// id-hang makes the fake never answer, so the run must last at least the full 300 ms. After that,
// no process may still be running the copy; this is checked through every /proc/<pid>/exe link.
TEST_F(GetIdRun, ARunThatNeverEndsIsKilledAtTheTimeLimit) {
  const fs::path copy = fake("id-hang=1\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = run_rustdesk_get_id(copy, std::chrono::milliseconds(300));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "RustDesk did not answer --get-id within 300 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Entries that are not processes, or whose link cannot be read, give an error code and an
    // empty path, which never equals copy.
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(entry.path() / "exe", ec), copy) << "the hanging run is still alive";
  }
}

// A stop request 200 ms in must end the run; five seconds is a loose bound that a run waiting for
// its time limit would exceed.
TEST_F(GetIdRun, AStopRequestEndsTheRunAtOnce) {
  const fs::path copy = fake("id-hang=1\n");
  std::stop_source stop;
  // stop is declared before the jthread, so it outlives the thread that uses it; the jthread joins
  // when the test ends.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = run_rustdesk_get_id(copy, stop.get_token());
  EXPECT_FALSE(result.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the run waited for its time limit";
}

// Each test starts with a program in res/rustdesk whose name is accepted, so a RustDesk program is
// found and each failure comes from the configuration handling.
class HostConfigFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(folder_, "res/rustdesk/rustdesk-unit", "#!/bin/false\n", true);
    // The same res/ and app/tavrix_desktop layout as the search tests, with the configuration file
    // under the test folder.
    places_.roots = {folder_.path() / "res", folder_.path() / "app" / "tavrix_desktop"};
    places_.config_file = folder_.path() / "config" / "rustdesk" / "RustDesk2.toml";
  }
  Result<RustDeskSupportSession> run(std::string_view mode = "host") {
    // Mode is passed as text; the tests below pass several spellings of host.
    return run_rustdesk_support(places_, mode, std::nullopt);
  }
  TempFolder folder_;
  RustDeskPlaces places_;
};

TEST_F(HostConfigFailure, NoConfigurationFolderForAnySpellingOfHost) {
  places_.config_file.reset();
  // Each spelling differs from host only in case or in white space around it, and each must reach
  // the host path and fail for lack of a configuration file path.
  for (const char* mode : {"host", " Host ", "HOST\t", "\xC2\xA0hOsT\n"}) {
    SCOPED_TRACE(mode);
    auto session = run(mode);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error(), "RustDesk config path not found");
  }
}

TEST_F(HostConfigFailure, UnreadableConfigurationChangesNothing) {
  fs::create_directories(*places_.config_file);  // a folder where the file should be
  auto folder = run();
  ASSERT_FALSE(folder.ok());
  // Reading a folder as a file fails with error 21, and the run stops there.
  EXPECT_EQ(folder.error(), "failed to read RustDesk config: Is a directory (os error 21)");
  fs::remove(*places_.config_file);

  // The byte after caf is not valid UTF-8, so the run must refuse the text and leave the file byte
  // for byte as it was.
  const std::string latin1 = "approve-mode = 'caf\xE9'\n";
  write_file(folder_, "config/rustdesk/RustDesk2.toml", latin1);
  auto bad_text = run();
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error(), "failed to read RustDesk config: stream did not contain valid UTF-8");
  std::ifstream in(*places_.config_file, std::ios::binary);
  std::stringstream after;
  after << in.rdbuf();
  EXPECT_EQ(after.str(), latin1);
}

TEST_F(HostConfigFailure, FolderOrFileThatCannotBeMade) {
  // The configuration folder is a link to nowhere: the file is missing, the folder cannot be made.
  fs::create_directories(folder_.path() / "config");
  // The dangling link holds the folder's name, so making the folder fails with error 17 instead of
  // following the link.
  fs::create_symlink(folder_.path() / "nowhere", folder_.path() / "config" / "rustdesk");
  auto folder = run();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "failed to prepare RustDesk config directory: File exists (os error 17)");

  // The file is a link into a missing folder: nothing to read, and nothing can be written.
  fs::remove(folder_.path() / "config" / "rustdesk");
  fs::create_directories(places_.config_file->parent_path());
  // Through the link, the configuration file is missing and read as absent, but writing through it
  // fails with error 2.
  fs::create_symlink(folder_.path() / "missing" / "RustDesk2.toml", *places_.config_file);
  auto file = run();
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "failed to write RustDesk config: No such file or directory (os error 2)");
}

// The configuration folder on a disk that is full: a tmpfs of four pages. The old file takes one
// page and the changed text needs two, so rewriting the file in place would lose it.
TEST_F(HostConfigFailure, AFullDiskLeavesTheOldConfigurationAsItWas) {
  TAVRIX_REQUIRE_PRIVATE_MOUNTS();
  const fs::path folder = places_.config_file->parent_path();
  fs::create_directories(folder);
  // 16k is four pages of 4096 bytes; the mount is removed when disk goes out of scope.
  testing::ScopedMount disk("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0700");
  ASSERT_TRUE(disk.mounted()) << disk.error();

  std::string old_text;
  // Lines are added until the text reaches at least 4040 bytes. At most it ends near 4061, still
  // within one page. Adding the two option lines, 71 bytes in all, pushes it past 4096 into a
  // second page.
  for (int i = 0; old_text.size() < 4040; ++i) old_text += "option-" + std::to_string(i) + " = 'value'\n";
  write_file(folder_, "config/rustdesk/RustDesk2.toml", old_text);
  ::chmod(places_.config_file->c_str(), 0640);
  {
    // Filler pages are written until a write or flush fails, which leaves the tmpfs with no free
    // page.
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string page(4096, 'x');
    while (filler.write(page.data(), static_cast<std::streamsize>(page.size())) && filler.flush()) {
    }
  }
  // Sorted names of everything in the configuration folder, used to show that no temporary file is
  // left behind.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto contents = [&] {
    std::ifstream in(*places_.config_file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };

  // The rewrite needs a second page, so it fails with error 28. The old file and the folder
  // listing must be unchanged.
  auto full = run();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "failed to write RustDesk config: No space left on device (os error 28)");
  EXPECT_EQ(contents(), old_text);
  EXPECT_EQ(entries(), (std::vector<std::string>{"RustDesk2.toml", "filler"}));  // no temporary file left

  // With room again the file is replaced whole and keeps its permissions. The stop request ends the
  // request right after the write, before any RustDesk is stopped or started.
  fs::remove(folder / "filler");
  std::stop_source stop;
  stop.request_stop();
  places_.image_name = "tavrix-no-such-program";
  auto written = run_rustdesk_support(places_, "host", std::nullopt, stop.get_token());
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "RustDesk task was stopped");
  // Both option lines are appended, each ending in a line feed, because the old text holds neither
  // key.
  EXPECT_EQ(contents(), old_text + "approve-mode = 'click'\nverification-method = 'use-permanent-password'\n");
  // The mode 0640 set before the first run survives the replacement: owner read and write, group
  // read.
  EXPECT_EQ(fs::status(*places_.config_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(), (std::vector<std::string>{"RustDesk2.toml"}));
}

}  // namespace
}  // namespace tavrix
