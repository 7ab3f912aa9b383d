#pragma once
// The world of one remote-support test: a private X11 desktop, a private HOME and configuration
// folder, and copies of the fake RustDesk placed where the client looks for RustDesk. RustDesk goes
// by a name of its own in each test (name()), so that the stop of one test never ends the RustDesk
// of another test running beside it. Every fake started during the test, by the client or by the
// test, is killed by PID at the end.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/rustdesk/x_session.h"
#include "remote_support/rustdesk_support.h"

namespace tavrix::test {

namespace fs = std::filesystem;

// A file's whole content; empty when it cannot be read.
std::string read_text(const fs::path& path);

struct FakeRun {
  pid_t pid = 0;
  fs::path executable;
  std::vector<std::string> args;
};

class RustDeskWorld : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path root() const { return root_; }
  // This test's RustDesk executable name, e.g. rustdesk-e2e123456.
  const std::string& name() const { return name_; }
  fs::path resources() const { return root_ / "resources"; }
  fs::path app_folder() const { return root_ / "app"; }
  fs::path config_file() const { return root_ / "config" / "rustdesk" / "RustDesk2.toml"; }
  fs::path installed_copy() const { return root_ / "home" / ".local" / "bin" / name_; }

  // The places the client searches, with this test's folders as its resources and its own folder,
  // its installed copy and its RustDesk name.
  RustDeskPlaces places() const;

  // Copies the fake RustDesk to `path` with the given behaviour (see fake_rustdesk.cpp).
  fs::path place_fake(const fs::path& path, const std::string& conf = "") const;

  // Starts a copy as a RustDesk that is already running, and waits until its window is up
  // (unless it runs without one). Answers its PID.
  pid_t start_running(const fs::path& executable);
  bool has_ended(pid_t pid);
  // Ends a RustDesk that start_running started and waits until its window is gone.
  void end_running(pid_t pid, std::uint32_t window);

  std::vector<FakeRun> runs() const;
  std::vector<FakeRun> runs_with_first_arg(const std::string& arg) const;
  // Waits up to `limit` for a run with the given first argument ("" for a start without any),
  // of the given executable when one is named.
  std::optional<FakeRun> wait_for_run(const std::string& first_arg, std::chrono::milliseconds limit,
                                      const std::optional<fs::path>& executable = std::nullopt) const;
  std::optional<std::uint32_t> wait_for_window_of(pid_t pid, std::chrono::milliseconds limit) const;
  int get_id_runs(const fs::path& executable) const;

 private:
  fs::path root_;
  std::string name_;
  std::unique_ptr<XSession> x_;
  std::vector<pid_t> started_;
};

}  // namespace tavrix::test
