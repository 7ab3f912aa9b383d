#pragma once
// The LiveKit test server (tests/support/livekit-server, a Node program with a real WebRTC peer)
// started for one test, and the helpers a test needs around it: access tokens signed like a
// LiveKit server's, its results JSON, and a private network namespace with only loopback.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrix::test {

// Moves the calling process into a new network namespace whose only interface, lo, is up, so that
// nothing a test starts can reach beyond loopback. Call before any thread is started.
void enter_private_network();

struct TokenGrant {
  std::string identity = "desktop";
  std::string room = "test-room";
  bool can_publish = true;
  bool can_subscribe = false;
  std::string api_key = "devkey";
  std::string api_secret = "devsecret-devsecret-devsecret-00";
};

// An HS256 JWT with the LiveKit video grant, valid from a minute ago for ten minutes.
std::string mint_token(const TokenGrant& grant);

class Standin {
 public:
  // `extra` goes to the server's command line (e.g. {"--subscriber-primary", "on"}, tls_args()).
  explicit Standin(std::vector<std::string> extra = {});
  // Serves wss:// with the test certificate for 127.0.0.1 and localhost, which the system trusts.
  static std::vector<std::string> tls_args();
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  std::string url() const { return url_; }  // ws://127.0.0.1:PORT or wss://127.0.0.1:PORT
  int port() const { return port_; }
  nlohmann::json results() const;  // from the server's control port
  // Polls the results until `done` holds or `seconds` pass; returns the last results.
  template <class Pred>
  nlohmann::json wait_results(Pred done, double seconds) const;

  static std::filesystem::path directory();  // where the server and its node_modules are
  static std::filesystem::path pki();        // the test certificates

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  std::string url_;
  std::filesystem::path work_;
};

template <class Pred>
nlohmann::json Standin::wait_results(Pred done, double seconds) const {
  nlohmann::json last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    last = results();
    if (done(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return last;
}

}  // namespace tavrix::test
