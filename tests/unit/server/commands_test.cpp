#include "server/commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "build_settings.h"
#include "test_support.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using testing::ProbeServer;
using testing::read_file;
using testing::saved_bytes;
using testing::TempDir;
using testing::write_file;

struct ConfiguredFolder {
  TempDir dir;
  fs::path folder = dir.path() / "com.tavrix.desktop";
  fs::path json() const { return folder / "server.json"; }
  fs::path bak() const { return folder / "server.json.bak"; }
  void save(const std::string& address) {
    fs::create_directories(folder);
    write_file(json(), saved_bytes(address));
    write_file(bak(), saved_bytes(address));
  }
};

TEST(ServerCommands, SetServerUrlProbesSavesAndAnswersTheOrigin) {
  ProbeServer server;
  ConfiguredFolder cfg;
  EXPECT_EQ(desktop_server_config(cfg.folder).baseUrl, build::kDefaultServerBaseUrl);

  const std::string typed = "  HTTP://127.0.0.1:" + std::to_string(server.port()) + "/app/?x=1#top ";
  auto answer = desktop_set_server_url(cfg.folder, typed);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->baseUrl, server.origin());
  EXPECT_EQ(read_file(cfg.json()), saved_bytes(server.origin()));
  EXPECT_EQ(read_file(cfg.bak()), saved_bytes(server.origin()));
  EXPECT_EQ(desktop_server_config(cfg.folder).baseUrl, server.origin());

  // The probe went to the normalised address, not to the typed path.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/healthz");

  // The same address again is probed and saved again.
  ASSERT_TRUE(desktop_set_server_url(cfg.folder, server.origin()).ok());
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ServerCommands, SetServerUrlRejectionsChangeNothing) {
  ProbeServer server("status-404");
  ProbeServer foreign("none");
  ConfiguredFolder cfg;
  cfg.save("https://previous.test");
  struct Case {
    std::string typed;
    std::string message;
  };
  const Case cases[] = {
      {" \u00A0 ", "Адрес сервера не указан."},
      {"ftp://127.0.0.1:" + std::to_string(server.port()), "Допустимы только адреса http:// и https://."},
      {"http://user:pw@127.0.0.1:" + std::to_string(server.port()), "Логин и пароль нельзя указывать в адресе сервера."},
      {"127.0.0.1:99999", "Некорректный адрес сервера."},
      {server.origin(), "Сервер ответил с ошибкой 404. Проверьте указанный адрес."},
      {foreign.origin(), "По этому адресу не найден сервер Orvane."},
      {"http://127.0.0.1:" + std::to_string(testing::unused_port()),
       "Сервер не найден или недоступен. Проверьте домен, IP-адрес и порт."},
      // Typed without a scheme means https, which this plain-HTTP server cannot speak.
      {"127.0.0.1:" + std::to_string(foreign.port()) + "/app/",
       "Сервер не найден или недоступен. Проверьте домен, IP-адрес и порт."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto answer = desktop_set_server_url(cfg.folder, c.typed);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.message);
    EXPECT_EQ(read_file(cfg.json()), saved_bytes("https://previous.test"));
    EXPECT_EQ(read_file(cfg.bak()), saved_bytes("https://previous.test"));
    EXPECT_FALSE(fs::exists(cfg.folder / "server.json.tmp"));
  }
  // Refused text never reached a server; each probed one was asked once.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ServerCommands, SetServerUrlWhenTheProbeTaskDoesNotComplete) {
  ProbeServer server;
  ConfiguredFolder cfg;
  cfg.save("https://previous.test");
  auto aborted = [](std::function<Result<void>(std::stop_token)>) -> std::optional<Result<void>> { return std::nullopt; };
  auto answer = desktop_set_server_url(cfg.folder, server.origin(), aborted);
  EXPECT_EQ(answer.error(), "Проверка сервера была прервана.");
  EXPECT_EQ(read_file(cfg.json()), saved_bytes("https://previous.test"));

  // A probe task that throws counts as not completed with the runner for callers without a pool.
  EXPECT_EQ(run_on_this_thread<bool>([](std::stop_token) -> bool { throw std::runtime_error("lost"); }), std::nullopt);
}

TEST(ServerCommands, SetServerUrlSaveFailureIsReported) {
  ProbeServer server;
  TempDir dir;
  write_file(dir.path() / "com.tavrix.desktop", "a file where the folder belongs");
  auto answer = desktop_set_server_url(dir.path() / "com.tavrix.desktop", server.origin());
  EXPECT_EQ(answer.error(), "Не удалось создать папку настроек приложения.");
  EXPECT_EQ(desktop_set_server_url(std::nullopt, server.origin()).error(),
            "Не удалось определить папку настроек приложения.");
}

TEST(ServerCommands, ReachableProbesTheAddressInEffect) {
  ProbeServer good;
  ProbeServer foreign("none");
  ConfiguredFolder cfg;
  cfg.save(good.origin());
  EXPECT_TRUE(desktop_server_reachable(cfg.folder));
  cfg.save(foreign.origin());
  EXPECT_FALSE(desktop_server_reachable(cfg.folder));
  // server.json unusable: the backup's address is in effect.
  cfg.save(foreign.origin());
  write_file(cfg.bak(), saved_bytes(good.origin()));
  write_file(cfg.json(), "{\"baseUrl\": null}");
  EXPECT_TRUE(desktop_server_reachable(cfg.folder));
  EXPECT_EQ(good.requests().size(), 2u);
  EXPECT_EQ(foreign.requests().size(), 1u);

  auto aborted = [](std::function<bool(std::stop_token)>) -> std::optional<bool> { return std::nullopt; };
  EXPECT_FALSE(desktop_server_reachable(cfg.folder, aborted));
}

// A runner whose task was asked to stop before the work began.
template <class T>
std::optional<T> run_stopped(std::function<T(std::stop_token)> work) {
  std::stop_source stop;
  stop.request_stop();
  return work(stop.get_token());
}

// The bodies hand the stop token of their task to the probe: a stopped task asks no server, and
// counts as a check that did not complete, whatever the runner makes of it.
TEST(ServerCommands, ProbesHonourTheStopRequestOfTheirTask) {
  ProbeServer server;
  ConfiguredFolder cfg;
  cfg.save(server.origin());
  EXPECT_FALSE(desktop_server_reachable(cfg.folder, run_stopped<bool>));
  ConfiguredFolder fresh;
  EXPECT_EQ(desktop_set_server_url(fresh.folder, server.origin(), run_stopped<Result<void>>).error(),
            "Проверка сервера была прервана.");
  EXPECT_FALSE(fs::exists(fresh.json()));
  EXPECT_FALSE(fs::exists(fresh.bak()));
  EXPECT_TRUE(server.requests().empty());
  // The same address answers when nothing stops the probe.
  EXPECT_TRUE(desktop_server_reachable(cfg.folder));
}

// A runner whose task is asked to stop while its probe waits on a server that never answers; it
// hands on whatever the work answered.
template <class T>
std::function<std::optional<T>(std::function<T(std::stop_token)>)> stopped_midway(ProbeServer& server) {
  return [&server](std::function<T(std::stop_token)> work) -> std::optional<T> {
    std::stop_source stop;
    std::optional<T> answer;
    std::thread task([&] { answer.emplace(work(stop.get_token())); });
    for (int i = 0; i < 300 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
    task.join();
    return answer;
  };
}

TEST(ServerCommands, AProbeStoppedWhileItWaitsSavesNothing) {
  ProbeServer silent("hang");
  ConfiguredFolder cfg;
  cfg.save("https://previous.test");
  EXPECT_EQ(desktop_set_server_url(cfg.folder, silent.origin(), stopped_midway<Result<void>>(silent)).error(),
            "Проверка сервера была прервана.");
  EXPECT_EQ(read_file(cfg.json()), saved_bytes("https://previous.test"));
  EXPECT_EQ(read_file(cfg.bak()), saved_bytes("https://previous.test"));
  EXPECT_FALSE(fs::exists(cfg.folder / "server.json.tmp"));

  ProbeServer silent_too("hang");
  ConfiguredFolder saved;
  saved.save(silent_too.origin());
  EXPECT_FALSE(desktop_server_reachable(saved.folder, stopped_midway<bool>(silent_too)));
  EXPECT_EQ(silent_too.requests().size(), 1u);
}

// A server that needs 3.5 s: too slow for the reachability check (3 s), in time for a new address
// (7 s). Both run at once, as the page's periodic check may run while an address is being set.
TEST(ServerCommands, EachCommandHasItsOwnTimeLimit) {
  ProbeServer slow("delay-3500");
  ConfiguredFolder saved;
  saved.save(slow.origin());
  ConfiguredFolder fresh;
  bool reachable = true;
  std::thread check([&] { reachable = desktop_server_reachable(saved.folder); });
  auto answer = desktop_set_server_url(fresh.folder, slow.origin());
  check.join();
  EXPECT_FALSE(reachable);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(read_file(fresh.json()), saved_bytes(slow.origin()));
}

TEST(ServerCommands, SetServerUrlGivesUpAfterSevenSeconds) {
  ProbeServer slower("delay-7600");
  ConfiguredFolder cfg;
  auto answer = desktop_set_server_url(cfg.folder, slower.origin());
  EXPECT_EQ(answer.error(), "Сервер не ответил вовремя. Проверьте адрес и подключение.");
  EXPECT_FALSE(fs::exists(cfg.json()));
}

}  // namespace
}  // namespace tavrix
