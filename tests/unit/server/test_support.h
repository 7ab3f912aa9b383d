#pragma once
// Real parts for the server tests: a private temporary folder, the Python probe server on
// 127.0.0.1 (started on a free port, stopped by PID), and file-system tricks that stop a step even
// for root (who ignores permissions).
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrix::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};

// tests/support/probe_server.py, serving `root_behaviour` at /healthz and /<behaviour>/healthz.
class ProbeServer {
 public:
  explicit ProbeServer(std::string root_behaviour = "ok200");
  ~ProbeServer();
  ProbeServer(const ProbeServer&) = delete;
  ProbeServer& operator=(const ProbeServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request that reached the server so far, in order.
  std::vector<LoggedRequest> requests() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens (bound once by the kernel's choice, then released).
int unused_port();

// A loopback listener that never accepts, with its accept queue filled, so that one more
// connection attempt stalls in the handshake.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> queued_;
  int port_ = 0;
};

// Sets or clears the append-only attribute of a folder: entries can still be created in it, but
// none can be removed or renamed away, even by root. False when the file system cannot do it.
bool set_append_only(const std::filesystem::path& folder, bool on);

// server.json as the client writes it.
inline std::string saved_bytes(const std::string& address) {
  return "{\n  \"baseUrl\": \"" + address + "\"\n}";
}

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tavrix::testing
