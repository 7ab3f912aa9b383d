// What a started program holds of the client's open files and signal state: its standard streams
// and nothing else, no ignored and no blocked signal, by every way the client starts a program,
// whatever the client has open and however, and whatever it ignores or blocks.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/held_start.h"
#include "platform/process.h"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shell that writes the numbers of the descriptors it was started with, one line each, then its
// ignored and blocked signal sets as the system keeps them ("SigIgn: <hex>", "SigBlk: <hex>").
// It lists its own descriptors from itself, with no pipeline or subshell whose descriptors could
// show; the folder listing's own descriptor is gone by the time its entry is tested, and the
// status file is read only after the listing.
std::string listing_script() {
  return "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done; "
         "while read -r key value; do case $key in SigIgn:|SigBlk:) echo \"$key $value\";; esac; done "
         "< /proc/$$/status";
}

// The same, written to `file` whole (under another name first), for starts nobody waits for.
std::vector<std::string> listing_to(const fs::path& file) {
  const std::string part = "'" + file.string() + ".part'";
  return {"-c", "exec > " + part + "; " + listing_script() + "; mv " + part + " '" + file.string() + "'"};
}

struct Listing {
  std::vector<int> descriptors;  // in ascending order
  std::string ignored, blocked;  // as the status file has them, in hexadecimal
};

Listing read_listing(const std::string& text) {
  Listing listing;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigIgn: ")) listing.ignored = line.substr(8);
    else if (line.starts_with("SigBlk: ")) listing.blocked = line.substr(8);
    else listing.descriptors.push_back(std::stoi(line));
  }
  std::sort(listing.descriptors.begin(), listing.descriptors.end());
  return listing;
}

// The status file's text for a set with no signal in it.
const std::string kNoSignals(16, '0');

// Waits for the started program's listing; empty when none came within a generous limit.
std::string wait_for_listing(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StartedDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("started-descriptors-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // What the web engine has: files open without close-on-exec, and a pipe of either kind.
    plain_file_ = ::open((dir_ / "profile-lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(plain_file_, 3);
    ASSERT_EQ(::pipe(plain_pipe_), 0);
    ASSERT_EQ(::pipe2(closing_pipe_, O_CLOEXEC), 0);
    // One far above the usual numbers.
    high_ = ::fcntl(plain_file_, F_DUPFD, 900);
    ASSERT_GE(high_, 900);
    // A client that ignores one signal and blocks another, as one started with `nohup` or by a
    // program that left a signal blocked does. The helper threads of a start inherit the mask.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &saved_usr1_), 0);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &saved_mask_), 0);
  }
  void TearDown() override {
    ::sigaction(SIGUSR1, &saved_usr1_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    for (int fd : {plain_file_, plain_pipe_[0], plain_pipe_[1], closing_pipe_[0], closing_pipe_[1], high_}) {
      if (fd >= 0) ::close(fd);
    }
    fs::remove_all(dir_);
  }

  fs::path dir_;
  int plain_file_ = -1;
  int plain_pipe_[2] = {-1, -1};
  int closing_pipe_[2] = {-1, -1};
  int high_ = -1;
  struct sigaction saved_usr1_ {};
  sigset_t saved_mask_{};
};

TEST_F(StartedDescriptors, EveryStartPassesOnOnlyTheStandardStreamsAndNoIgnoredOrBlockedSignal) {
  const struct {
    const char* name;
    std::function<std::string(const fs::path& file)> listing;
  } starts[] = {
      {"a detached start",
       [](const fs::path& file) {
         auto started = start_detached("/bin/sh", listing_to(file));
         EXPECT_TRUE(started.ok()) << started.error();
         return wait_for_listing(file);
       }},
      {"a detached start in a session of its own",
       [](const fs::path& file) {
         auto started = start_detached("/bin/sh", listing_to(file), StartGrouping::own_session);
         EXPECT_TRUE(started.ok()) << started.error();
         return wait_for_listing(file);
       }},
      {"a captured run",
       [](const fs::path&) {
         auto run = run_captured("/bin/sh", {"-c", listing_script()}, 30s);
         EXPECT_TRUE(run.ok()) << run.error();
         return run ? run->standard_output : std::string();
       }},
      {"a held start, let go",
       [](const fs::path& file) {
         auto held = HeldStart::start("/bin/sh", listing_to(file));
         EXPECT_TRUE(held.ok()) << held.error();
         if (held) (*held)->release();
         return wait_for_listing(file);
       }},
  };
  int n = 0;
  for (const auto& start : starts) {
    const Listing listing = read_listing(start.listing(dir_ / ("listing-" + std::to_string(++n))));
    EXPECT_EQ(listing.descriptors, (std::vector<int>{0, 1, 2})) << start.name;
    EXPECT_EQ(listing.ignored, kNoSignals) << start.name;
    EXPECT_EQ(listing.blocked, kNoSignals) << start.name;
  }
}

// A client started with standard input and output closed: the pipes it makes for a captured run
// take the numbers 0 and 1, and the child still gets empty input and the pipes as 1 and 2.
TEST_F(StartedDescriptors, ACapturedRunGetsItsPipesWhateverNumbersTheClientsEndsHave) {
  const int saved_in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int saved_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_in, 3);
  ASSERT_GE(saved_out, 3);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  auto run = run_captured("/bin/sh", {"-c", "cat; echo out; echo err >&2"}, 30s);
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->standard_output, "out\n");
  EXPECT_EQ(run->standard_error, "err\n");
}

}  // namespace
}  // namespace tavrix::platform
