// The install step writes the downloaded installer to a private file. A program that another
// thread of the client starts while that file is open must not inherit a descriptor of it: it
// could write into the future installer, and the installer's own start would fail with ETXTBSY
// for as long as that program keeps it open.
#include "updater/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrix::updater {
namespace {

namespace fs = std::filesystem;

// The descriptors of process `pid` (0: this one) that lead to a file in `folder`.
std::vector<std::string> descriptors_into(pid_t pid, const fs::path& folder) {
  std::vector<std::string> found;
  const fs::path fds = pid == 0 ? fs::path("/proc/self/fd") : fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec && target.parent_path() == folder) found.push_back(entry.path().filename().string() + " -> " + target.string());
  }
  return found;
}

// SIGUSR2 sent to one thread parks it inside the handler until a byte arrives on the pipe.
int park_pipe[2] = {-1, -1};
std::atomic<bool> parked{false};
extern "C" void park_here(int) {
  parked.store(true);
  char byte;
  while (::read(park_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() { old_ ? ::setenv("TMPDIR", old_->c_str(), 1) : ::unsetenv("TMPDIR"); }

 private:
  std::optional<std::string> old_;
};

TEST(InstallPackage, AProgramStartedWhileTheInstallerIsWrittenInheritsNoDescriptorOfIt) {
  const fs::path folder = fs::temp_directory_path() / ("install-test-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path canonical = fs::canonical(folder);
  ScopedTmpdir tmpdir(canonical);
  ASSERT_EQ(::pipe(park_pipe), 0);
  struct sigaction action {};
  action.sa_handler = park_here;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
  struct Restore {
    fs::path folder;
    struct sigaction previous;
    ~Restore() {
      ::sigaction(SIGUSR2, &previous, nullptr);
      ::close(park_pipe[0]);
      ::close(park_pipe[1]);
      fs::remove_all(folder);
    }
  } restore{folder, previous};

  // Large enough that writing it takes a while; the writer is caught while the file is open.
  const std::string package = "#!/bin/sh\nexit 0\n" + std::string(64u << 20, '#');
  UpdaterSettings settings;
  std::string launched;
  settings.hooks.launch = [&](const std::string& program, const std::vector<std::string>&) -> Result<void> {
    launched = program;
    return {};
  };
  settings.hooks.exit_process = [] {};

  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    writer_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    auto r = install_package(package, settings);
    EXPECT_TRUE(r.ok()) << r.error();
    finished.store(true);
  });
  // Whatever happens below, the writer is let go and joined.
  struct LetGo {
    std::thread& writer;
    ~LetGo() {
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = ::write(park_pipe[1], &byte, 1);
      writer.join();
    }
  } let_go{writer};
  while (writer_tid.load() == 0) std::this_thread::yield();

  std::vector<std::string> open_in_client;
  while (!finished.load() && open_in_client.empty()) open_in_client = descriptors_into(0, canonical);
  ASSERT_FALSE(open_in_client.empty()) << "the installer file was never seen open";
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), writer_tid.load(), SIGUSR2), 0);
  while (!parked.load()) std::this_thread::yield();
  // Parked while writing: the file is still open in the client.
  ASSERT_FALSE(descriptors_into(0, canonical).empty()) << "the writer was parked after it closed the file";

  // Started now by this thread, as another part of the client would start a program.
  pid_t child = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  // posix_spawn comes back once the program runs: descriptors closed on exec are gone by now.
  const auto inherited = descriptors_into(child, canonical);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_TRUE(inherited.empty()) << "the program inherited " << inherited.front();
}

// After the install step, the file is closed and handed to the launcher.
TEST(InstallPackage, TheInstallerIsClosedBeforeItStarts) {
  const fs::path folder = fs::canonical(fs::temp_directory_path()) / ("install-closed-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  ScopedTmpdir tmpdir(folder);
  UpdaterSettings settings;
  std::vector<std::string> open_at_launch{"not launched"};
  std::string launched;
  settings.hooks.launch = [&](const std::string& program, const std::vector<std::string>&) -> Result<void> {
    launched = program;
    open_at_launch = descriptors_into(0, folder);
    return {};
  };
  settings.hooks.exit_process = [] {};
  ASSERT_TRUE(install_package("#!/bin/sh\nexit 0\n", settings).ok());
  EXPECT_EQ(fs::path(launched).parent_path(), folder);
  EXPECT_EQ(fs::status(launched).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(open_at_launch.empty());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tavrix::updater
