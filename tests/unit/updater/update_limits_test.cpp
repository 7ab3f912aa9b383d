// The update requests' bounds against real servers: the fake company server over HTTPS (a request
// that is read and never answered, bodies that stall or run on) and a bare listener whose
// connections the kernel accepts and nobody ever answers, not even the TLS handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "server/store.h"
#include "server/update_commands.h"
#include "unit/updater/fake_server.h"
#include "unit/updater/test_files.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Listens on a loopback port and never accepts: the kernel completes the TCP handshake of up to
// 128 connections, and nothing is ever sent back.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string https_origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs `f` on a thread of its own and gives its result, or none when it has not ended within
// `guard` (a request that ignores its bounds; the thread is then left to the server's end).
template <class F>
auto finished_within(std::chrono::seconds guard, F f) -> std::optional<decltype(f())> {
  using T = decltype(f());
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  std::thread([promise, f = std::move(f)]() mutable { promise->set_value(f()); }).detach();
  if (future.wait_for(guard) != std::future_status::ready) return std::nullopt;
  return future.get();
}

class UpdateLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("update-limits-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    const std::string key = (dir_ / "key").string();
    ASSERT_EQ(testing::sh("minisign -G -W -p '" + key + ".pub' -s '" + key + ".key' >/dev/null 2>&1"), 0);
    ASSERT_EQ(testing::sh("base64 -w0 '" + key + ".pub' > '" + key + ".b64'"), 0);
    std::string pkg = "#!/bin/sh\n";
    pkg.resize(1524, '#');
    testing::write_file(dir_ / "pkg", pkg);
    server_ = std::make_unique<testing::FakeOrvaneServer>(dir_);
    use_address(server_->https_origin());
    plugin_.pubkey = testing::read_file(key + ".b64");
    plugin_.current_version = "1.0.70";
    plugin_.hooks.launch = [this](const std::string&, const std::vector<std::string>&) {
      launched_ = true;
      return Result<void>();
    };
    plugin_.hooks.exit_process = [] {};
    // Short bounds, so that a stalled request ends quickly here.
    plugin_.limits.connect = 1500ms;
    plugin_.limits.manifest_total = 2s;
    plugin_.limits.package_floor_bytes_per_second = 100;
    plugin_.limits.package_floor_window = 1s;
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  void use_address(const std::string& origin) { ASSERT_TRUE(save_server_base_url(folder(), origin).ok()); }
  ConfigFolder folder() const { return dir_ / "config"; }

  void offer(const std::string& package_path = "/pkg") {
    json platforms;
    platforms[updater::platform_key()] = {{"url", server_->https_origin() + package_path}, {"signature", "c2ln"}};
    server_->route({{"path", "/desktop/update/latest.json"}, {"json", {{"version", "1.0.71"}, {"platforms", platforms}}}});
  }
  Result<void> install(std::vector<DesktopUpdateProgress>& progress, std::stop_token stop = {}) {
    return desktop_install_update(
        folder(), plugin_, [&](const DesktopUpdateProgress& p) { progress.push_back(p); }, [] {}, stop);
  }
  // Waits until the fake server has read a request for `path`.
  void wait_for_request(const std::string& path) {
    for (int i = 0; i < 400 && server_->requests(path).empty(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_FALSE(server_->requests(path).empty()) << "no request for " << path;
  }

  fs::path dir_;
  std::unique_ptr<testing::FakeOrvaneServer> server_;
  UpdaterPluginSettings plugin_;
  bool launched_ = false;
};

TEST_F(UpdateLimits, AHundredChecksAgainstASilentServerAllEnd) {
  SilentListener silent;
  use_address(silent.https_origin());
  auto all = finished_within(120s, [this] {
    std::vector<std::future<Result<std::optional<DesktopUpdateInfo>>>> checks;
    for (int i = 0; i < 100; ++i)
      checks.push_back(std::async(std::launch::async, [this] { return desktop_check_for_update(folder(), plugin_); }));
    std::vector<std::string> errors;
    for (auto& c : checks) {
      auto r = c.get();
      errors.push_back(r.ok() ? "answered" : r.error());
    }
    return errors;
  });
  ASSERT_TRUE(all.has_value()) << "checks against a silent server did not end";
  for (const auto& e : *all) EXPECT_EQ(e.rfind("error sending request for url (" + silent.https_origin(), 0), 0u) << e;
}

TEST_F(UpdateLimits, StalledRequestsEndAtTheirLimits) {
  // The manifest request is read and never answered.
  server_->route({{"path", "/desktop/update/latest.json"}, {"hang", true}});
  auto check = finished_within(60s, [this] { return desktop_check_for_update(folder(), plugin_); });
  ASSERT_TRUE(check.has_value()) << "a manifest that never comes held the check";
  ASSERT_FALSE(check->ok());
  EXPECT_NE(check->error().find("timed out"), std::string::npos) << check->error();

  // The package stops coming after its first piece: below the floor for the whole window.
  offer();
  server_->route({{"path", "/pkg"}, {"body_file", (dir_ / "pkg").string()}, {"chunks", {500}},
                  {"chunk_delay_ms", 600'000}});
  std::vector<DesktopUpdateProgress> progress;
  auto stalled = finished_within(60s, [&] { return install(progress); });
  ASSERT_TRUE(stalled.has_value()) << "a package that stopped coming held the install";
  ASSERT_FALSE(stalled->ok());
  EXPECT_NE(stalled->error().find("too slow"), std::string::npos) << stalled->error();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].downloaded, 500u);
  EXPECT_FALSE(launched_);
}

TEST_F(UpdateLimits, ASlowButMovingPackageFinishes) {
  // Longer in all than the manifest's whole-request limit, yet never below the floor.
  plugin_.limits.manifest_total = 1s;
  offer();
  server_->route({{"path", "/pkg"}, {"body_file", (dir_ / "pkg").string()}, {"chunks", {300, 300, 300, 300, 324}},
                  {"chunk_delay_ms", 400}});
  std::vector<DesktopUpdateProgress> progress;
  auto r = install(progress);
  ASSERT_FALSE(r.ok());  // the test signature is no signature: refused only after the whole body
  EXPECT_EQ(r.error().rfind("invalid update signature", 0), 0u) << r.error();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[progress.size() - 2].downloaded, 1524u);
  EXPECT_EQ(progress.back().stage, "installing");
}

TEST_F(UpdateLimits, AnswersBeyondTheCapsAreRefused) {
  plugin_.limits.manifest_max_bytes = 150;
  plugin_.limits.package_max_bytes = 1000;
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "without Content-Length");
    const std::string manifest = json{{"version", "1.0.71"}, {"notes", std::string(200, 'n')}}.dump();
    server_->route({{"path", "/desktop/update/latest.json"}, {"body", manifest}, {"content_type", "application/json"},
                    {"content_length", with_length}});
    auto big = desktop_check_for_update(folder(), plugin_);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), updater::kUpdateManifestTooLarge);

    offer();
    server_->route({{"path", "/pkg"}, {"body_file", (dir_ / "pkg").string()}, {"chunks", {600, 600}},
                    {"content_length", with_length}});
    std::vector<DesktopUpdateProgress> progress;
    auto r = install(progress);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), updater::kUpdatePackageTooLarge);
    for (const auto& p : progress) {
      EXPECT_EQ(p.stage, "downloading");
      EXPECT_LE(p.downloaded, 1000u);
    }
    EXPECT_FALSE(launched_);
  }
}

TEST_F(UpdateLimits, AStopRequestEndsEitherRequest) {
  // Bounds far beyond the test: only the stop request can end these requests.
  plugin_.limits.connect = 3600s;
  plugin_.limits.manifest_total = 3600s;
  plugin_.limits.package_floor_window = 3600s;

  server_->route({{"path", "/desktop/update/latest.json"}, {"hang", true}});
  std::stop_source check_stop;
  auto check = std::async(std::launch::async, [&] { return desktop_check_for_update(folder(), plugin_, check_stop.get_token()); });
  wait_for_request("/desktop/update/latest.json");
  check_stop.request_stop();
  ASSERT_EQ(check.wait_for(60s), std::future_status::ready) << "the check ignored its stop request";
  EXPECT_EQ(check.get().error(), updater::kUpdateRequestStopped);

  offer();
  server_->route({{"path", "/pkg"}, {"hang", true}});
  std::stop_source install_stop;
  std::vector<DesktopUpdateProgress> progress;
  auto inst = std::async(std::launch::async, [&] { return install(progress, install_stop.get_token()); });
  wait_for_request("/pkg");
  install_stop.request_stop();
  ASSERT_EQ(inst.wait_for(60s), std::future_status::ready) << "the download ignored its stop request";
  EXPECT_EQ(inst.get().error(), updater::kUpdateRequestStopped);
  EXPECT_TRUE(progress.empty());

  // A request already stopped is not made at all.
  std::stop_source stopped;
  stopped.request_stop();
  const auto before = server_->requests("/desktop/update/latest.json").size();
  EXPECT_EQ(desktop_check_for_update(folder(), plugin_, stopped.get_token()).error(), updater::kUpdateRequestStopped);
  EXPECT_EQ(server_->requests("/desktop/update/latest.json").size(), before);
}

}  // namespace
}  // namespace tavrix
