#include "server/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "test_support.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using testing::ProbeServer;

constexpr const char* kNotOurServer = "По этому адресу не найден сервер Orvane.";
constexpr const char* kTimedOut = "Сервер не ответил вовремя. Проверьте адрес и подключение.";
constexpr const char* kUnreachable = "Сервер не найден или недоступен. Проверьте домен, IP-адрес и порт.";
constexpr const char* kInterrupted = "Проверка сервера была прервана.";

std::string status_text(int status) {
  return "Сервер ответил с ошибкой " + std::to_string(status) + ". Проверьте указанный адрес.";
}

// "" stands for success.
std::string outcome(const Result<void>& result) { return result.ok() ? "" : result.error(); }

TEST(ProbeServerHealth, AnswersOfARealServer) {
  ProbeServer server;
  struct Case {
    const char* behaviour;
    std::string expected;
  };
  const Case cases[] = {
      {"ok200", ""},
      {"ok204", ""},
      {"lower", ""},                 // header names match in any case
      {"twice-1-0", ""},             // the first value counts
      {"twice-0-1", kNotOurServer},
      {"none", kNotOurServer},
      {"value-0", kNotOurServer},
      {"value-11", kNotOurServer},
      {"value-true", kNotOurServer},
      {"redirect-301", status_text(301)},
      {"redirect-302", status_text(302)},
      {"status-404", status_text(404)},
      {"status-500", status_text(500)},
      {"status-300", status_text(300)},
      {"slowbody", ""},              // the body is never waited for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(outcome(probe_server_health(server.origin() + "/" + c.behaviour, 5s)), c.expected);
  }
  // A followed redirect would have asked /ok200/healthz: nothing but the probes themselves came in.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path, "/" + std::string(cases[i].behaviour) + "/healthz");
  }
}

TEST(ProbeServerHealth, SendsExactlyOneUncachedGetToHealthz) {
  ProbeServer server;
  ASSERT_TRUE(probe_server_health(server.origin(), 5s).ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/healthz");
  int cache_controls = 0;
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "Cache-Control") {
      ++cache_controls;
      EXPECT_EQ(value, "no-cache");
    }
  }
  EXPECT_EQ(cache_controls, 1);
}

TEST(ProbeServerHealth, TrailingSlashesBecomeOne) {
  ProbeServer server;
  ASSERT_TRUE(probe_server_health(server.origin() + "///", 5s).ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/healthz");
}

TEST(ProbeServerHealth, NothingListening) {
  EXPECT_EQ(outcome(probe_server_health("http://127.0.0.1:" + std::to_string(testing::unused_port()), 5s)),
            kUnreachable);
}

TEST(ProbeServerHealth, AddressThatIsNoUrl) {
  EXPECT_EQ(outcome(probe_server_health("http://[not a host", 5s)), kUnreachable);
  EXPECT_EQ(outcome(probe_server_health("file:///etc", 5s)), kUnreachable);
}

TEST(ProbeServerHealth, ServerThatNeverAnswersTimesOut) {
  ProbeServer server;
  EXPECT_EQ(outcome(probe_server_health(server.origin() + "/hang", 300ms)), kTimedOut);
  EXPECT_EQ(outcome(probe_server_health(server.origin() + "/delay-2000", 300ms)), kTimedOut);
  // A limit long enough lets the same slow server through.
  EXPECT_EQ(outcome(probe_server_health(server.origin() + "/delay-200", 5s)), "");
}

TEST(ProbeServerHealth, ConnectionThatIsNeverSetUpTimesOut) {
  testing::StalledListener listener;
  EXPECT_EQ(outcome(probe_server_health("http://127.0.0.1:" + std::to_string(listener.port()), 300ms)), kTimedOut);
}

// Quitting asks the probe to stop. Left alone, each of these would run into the minute's limit and
// answer the time-out; stopped, it learnt nothing of the server and says it was interrupted.
TEST(ProbeServerHealth, StopRequestEndsARunningProbe) {
  ProbeServer server;
  testing::StalledListener listener;
  struct Case {
    const char* what;
    std::string address;
    std::function<bool()> under_way;  // the probe has got as far as it ever will
  };
  const Case cases[] = {
      {"the server read the request and never answers", server.origin() + "/hang",
       [&] { return !server.requests().empty(); }},
      {"the connection is never set up", "http://127.0.0.1:" + std::to_string(listener.port()),
       [] { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::stop_source stop;
    auto probe = std::async(std::launch::async, [&] { return probe_server_health(c.address, 60s, stop.get_token()); });
    for (int i = 0; i < 300 && !c.under_way(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.under_way());
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
    EXPECT_EQ(outcome(probe.get()), kInterrupted);
  }
}

TEST(ProbeServerHealth, StoppedBeforeItStartsAsksNothing) {
  ProbeServer server;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(outcome(probe_server_health(server.origin(), 60s, stop.get_token())), kInterrupted);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tavrix
