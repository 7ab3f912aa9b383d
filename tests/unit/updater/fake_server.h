#pragma once
// Runs tests/support/fake_orvane_server.py for one test: HTTPS with the test CA that the test
// preparation put into the system trust store, so the updater's certificate checks stay on.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace tavrix::testing {

class FakeOrvaneServer {
 public:
  // untrusted_cert: the HTTPS listener shows a self-signed certificate that nothing trusts.
  explicit FakeOrvaneServer(const std::filesystem::path& dir, bool untrusted_cert = false) : dir_(dir) {
    const std::string script = std::string(std::getenv("TAVRIX_SOURCE_DIR") ? std::getenv("TAVRIX_SOURCE_DIR") : ".") +
                               "/tests/support/fake_orvane_server.py";
    const std::string ready = (dir_ / "ready.json").string();
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", script.c_str(), "--ready-file", ready.c_str(),
             untrusted_cert ? "--untrusted-cert" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Python with TLS takes seconds to come up on a loaded machine: wait for its ready file or its
    // end, not for a fixed span, and bound the wait only against a server that hangs as it starts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int status = 0;
    bool ended = false;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream in(ready);
    if (!in) {
      // A throwing constructor runs no destructor: end the child here so that it cannot outlive the test.
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      throw std::runtime_error(ended ? "fake server ended before it was ready" : "fake server did not start within 90 s");
    }
    nlohmann::json j = nlohmann::json::parse(in);
    https_port_ = j["https"].get<int>();
    http_port_ = j["http"].get<int>();
    control_port_ = j["control"].get<int>();
  }
  ~FakeOrvaneServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  FakeOrvaneServer(const FakeOrvaneServer&) = delete;
  FakeOrvaneServer& operator=(const FakeOrvaneServer&) = delete;

  std::string https_origin() const { return "https://127.0.0.1:" + std::to_string(https_port_); }
  std::string http_origin() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

  void route(const nlohmann::json& r) { control("POST", "/routes", r.dump()); }

  // Requests the client side made, optionally only those of one path.
  nlohmann::json requests(const std::string& path = "") {
    return nlohmann::json::parse(control("GET", "/requests" + (path.empty() ? "" : "?path=" + path), ""));
  }

 private:
  static size_t collect(char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  }
  std::string control(const std::string& method, const std::string& path, const std::string& body) {
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path, out;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error("fake server control request failed");
    return out;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int https_port_ = 0, http_port_ = 0, control_port_ = 0;
};

}  // namespace tavrix::testing
