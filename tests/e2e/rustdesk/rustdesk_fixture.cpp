/*
 * Builds a private sandbox for each test and reads back what the fake RustDesk leaves in it. SetUp
 * makes a fresh folder under /tmp with home, config, state, resources and app inside, points HOME,
 * XDG_CONFIG_HOME and FAKE_RUSTDESK_STATE at them, picks a random RustDesk name and starts an
 * XSession last, so it must run before any other member. place_fake copies the fake to a path with
 * an optional sibling .conf, and start_running and end_running launch and end copies. The readers
 * expect files named run-<pid> and window-<pid> in the state folder and <executable>.count beside
 * a copy. TearDown kills every process run from the sandbox, then the X session, then deletes the
 * folder.
 */
#include "e2e/rustdesk/rustdesk_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// Passed to posix_spawn so a started copy inherits the HOME, XDG_CONFIG_HOME and
// FAKE_RUSTDESK_STATE set in SetUp.
extern char** environ;

namespace tavrix::test {

namespace {

// lexically_relative answers an empty path when the two cannot be related, and one starting with
// ".." when path lies outside folder. For example, /tmp/t/app/x under /tmp/t gives app/x and is
// taken; /usr/bin/x gives ../../usr/bin/x and is not. The folder itself gives "." and counts as
// under.
bool is_under(const fs::path& path, const fs::path& folder) {
  auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// Binary mode keeps bytes unchanged, which the NUL-separated run records need. A missing file
// streams nothing, so the result is empty; start_running relies on this when a copy has no .conf.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void RustDeskWorld::SetUp() {
  // mkdtemp fills in the X's in place. On failure the ASSERT leaves SetUp with root_ still empty,
  // which is what makes TearDown skip everything.
  char pattern[] = "/tmp/tavrix-rustdesk-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root_ = pattern;
  // The number is not padded, so the name is rustdesk-e2e followed by one to six digits.
  name_ = "rustdesk-e2e" + std::to_string(std::random_device{}() % 1000000);
  for (auto dir : {"home", "config", "state", "resources", "app"}) fs::create_directories(root_ / dir);
  // These overwrite the whole process's environment, so both the client code under test and every
  // fake it spawns use this test's folders.
  setenv("HOME", (root_ / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  setenv("FAKE_RUSTDESK_STATE", (root_ / "state").c_str(), 1);
  x_ = std::make_unique<XSession>();
}

void RustDeskWorld::TearDown() {
  // SetUp failed before any folder existed; there is nothing to kill or remove.
  if (root_.empty()) return;
  // Every process whose program lies in this test's folder is one of our fakes.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // The error_code form skips processes whose link cannot be read, such as ones of other users
    // or ones that ended meanwhile.
    fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    // This reaches fakes started by the client, which never enter started_.
    if (!ec && is_under(exe, root_)) kill(std::stoi(name), SIGKILL);
  }
  // Copies this fixture spawned are killed and also reaped, so none is left as a zombie.
  for (pid_t pid : started_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // The X server and window manager go only after every fake that could own a window has been
  // killed.
  x_.reset();
  std::error_code ec;
  // The error_code form keeps a failed delete from throwing out of TearDown.
  fs::remove_all(root_, ec);
}

RustDeskPlaces RustDeskWorld::places() const {
  // The installed copies and the image name are then replaced by this test's single installed copy
  // and its own name.
  RustDeskPlaces places = rustdesk_places({resources(), app_folder() / "tavrix_desktop"});
  places.installed_copies = {installed_copy()};
  places.image_name = name_;
  return places;
}

fs::path RustDeskWorld::place_fake(const fs::path& path, const std::string& conf) const {
  fs::create_directories(path.parent_path());
  // FAKE_RUSTDESK_PATH is set at build time. Overwriting lets a test place the same path twice.
  fs::copy_file(FAKE_RUSTDESK_PATH, path, fs::copy_options::overwrite_existing);
  // Adds read, write and execute for the owner on top of the copied bits.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  // An empty conf writes no .conf at all.
  if (!conf.empty()) std::ofstream(path.string() + ".conf") << conf;
  return path;
}

pid_t RustDeskWorld::start_running(const fs::path& executable) {
  std::string program = executable.string();
  // argv[0] is the full path. posix_spawn wants non-const char*, hence data().
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return -1;
  }
  // Recorded before the window wait, so TearDown still ends the process when the wait fails.
  started_.push_back(pid);
  const std::string conf = read_text(executable.string() + ".conf");
  // A copy configured with window=none is not waited for.
  if (conf.find("window=none") == std::string::npos) {
    EXPECT_TRUE(wait_for_window_of(pid, std::chrono::seconds(5))) << "the running RustDesk shows no window";
  }
  return pid;
}

void RustDeskWorld::end_running(pid_t pid, std::uint32_t window) {
  // std::erase answers how many entries it removed; zero means this PID came from elsewhere.
  if (std::erase(started_, pid) == 0) {
    ADD_FAILURE() << "process " << pid << " was not started by start_running";
    return;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 20 ms for up to 5 s until the window is no longer viewable.
  while (window_is_viewable(window)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the window of an ended RustDesk stays";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Polls for up to about 1 s (100 tries, 10 ms apart). Only a child of this process can be reaped
// here, and a reaped PID answers false on a later call.
bool RustDeskWorld::has_ended(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Each run-<pid> file holds NUL-terminated parts. For example, "/a/rd\0--connect\0123\0" gives
// executable /a/rd and args {--connect, 123}. Text after the last NUL is dropped, and an empty
// file gives no run. The order follows the directory listing.
std::vector<FakeRun> RustDeskWorld::runs() const {
  std::vector<FakeRun> out;
  for (const auto& entry : fs::directory_iterator(root_ / "state")) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("run-")) continue;
    FakeRun run;
    // substr(4) skips "run-"; std::stoi throws when the rest does not start with a number.
    run.pid = std::stoi(name.substr(4));
    std::string content = read_text(entry.path());
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = content.find('\0', start)) != std::string::npos; start = end + 1) {
      parts.push_back(content.substr(start, end - start));
    }
    if (parts.empty()) continue;
    run.executable = parts[0];
    run.args.assign(parts.begin() + 1, parts.end());
    out.push_back(run);
  }
  return out;
}

std::vector<FakeRun> RustDeskWorld::runs_with_first_arg(const std::string& arg) const {
  std::vector<FakeRun> out;
  for (auto& run : runs()) {
    // An empty arg selects runs without any argument, that is, plain starts of the user interface.
    if (arg.empty() ? run.args.empty() : (!run.args.empty() && run.args[0] == arg)) out.push_back(run);
  }
  return out;
}

std::optional<FakeRun> RustDeskWorld::wait_for_run(const std::string& first_arg, std::chrono::milliseconds limit,
                                                   const std::optional<fs::path>& executable) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const FakeRun& run : runs_with_first_arg(first_arg)) {
      // Answers the first match in the order runs() lists them.
      if (!executable || run.executable == *executable) return run;
    }
    // The check comes after a scan, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::uint32_t> RustDeskWorld::wait_for_window_of(pid_t pid, std::chrono::milliseconds limit) const {
  // The window ID is read as decimal text from state/window-<pid>, once that file exists.
  const fs::path record = root_ / "state" / ("window-" + std::to_string(pid));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(record)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return static_cast<std::uint32_t>(std::stoul(read_text(record)));
}

int RustDeskWorld::get_id_runs(const fs::path& executable) const {
  // A missing or unreadable count file leaves n at 0.
  std::ifstream in(executable.string() + ".count");
  int n = 0;
  in >> n;
  return n;
}

}  // namespace tavrix::test
