/*
 * Implements the real helpers that the server tests rely on. There is a temporary folder made by
 * mkdtemp and removed recursively, and a Python probe server run as a child process, which reports
 * its port on the first line of stdout and logs requests as JSON lines. It also offers a loopback
 * port with no listener, a listener whose accept queue is deliberately filled, an append-only
 * toggle and whole-file read/write. ProbeServer holds a TempDir member, so the log folder exists
 * before the child starts and is removed only after the destructor has stopped the child. Setup
 * failures throw std::runtime_error, so a test stops at construction.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "build_settings.h"

// Passed to posix_spawnp so the child runs with the test's own environment.
extern char** environ;

namespace tavrix::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp rewrites the trailing six X characters in place, which is why the string's own buffer
  // is handed over through data().
  std::string pattern = (fs::temp_directory_path() / "tavrix-server-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when the folder is already gone or
  // cannot be removed.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

fs::path source_dir() {
  const char* dir = std::getenv("TAVRIX_SOURCE_DIR");
  // The environment variable wins over the compiled-in path, so the tests can find the script in a
  // source tree other than the one they were built from.
  return dir != nullptr ? fs::path(dir) : fs::path(build::kSourceDir);
}

}  // namespace

ProbeServer::ProbeServer(std::string root_behaviour) {
  int out[2];
  // Both ends are close-on-exec; the dup2 file action gives the child a copy without that flag, so
  // stdout is the only pipe end the child keeps.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  std::string script = (source_dir() / "tests" / "support" / "probe_server.py").string();
  std::string log = (dir_.path() / "requests.jsonl").string();
  std::vector<std::string> args = {"python3", script, "--log", log, "--root", root_behaviour};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end here so that read() sees end-of-file if the child exits before
  // printing a newline, instead of blocking.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the probe server");
  }

  // The port is read one byte at a time up to the first newline, so nothing past that line is
  // taken from the pipe.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // atoi yields 0 for empty or non-numeric text, for example "" gives 0, and the check below
  // treats that as failure.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    // A constructor that throws gets no destructor call, so the child is killed and reaped here by
    // hand.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the probe server printed no port: '" + line + "'");
  }
}

ProbeServer::~ProbeServer() {
  // Reaping after SIGTERM keeps the finished child from lingering as a zombie between tests.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

// Re-reads the whole log on each call, so the result holds every line written so far. Each line
// must be a JSON object with method, path and headers given as [name, value] pairs;
// nlohmann::json::parse throws on a malformed line.
std::vector<LoggedRequest> ProbeServer::requests() const {
  std::vector<LoggedRequest> result;
  std::ifstream in(dir_.path() / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    LoggedRequest r{j.at("method"), j.at("path"), {}};
    for (const auto& h : j.at("headers")) r.headers.emplace_back(h.at(0), h.at(1));
    result.push_back(std::move(r));
  }
  return result;
}

namespace {

// Fills the address in network byte order; port 0 lets the kernel choose a port at bind time.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

}  // namespace

// Binds to port 0 and asks getsockname which port the kernel assigned; after close() that number
// is free again.
int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// Whether a non-blocking connect to `port` completes within `wait_ms`; the socket is kept in `fds`.
bool connects_within(int port, int wait_ms, std::vector<int>& fds) {
  // Non-blocking, so connect returns EINPROGRESS instead of waiting for the handshake to finish.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The socket is kept even when the attempt stalls, so that the pending attempt holds its place
  // in the queue until the destructor closes it.
  fds.push_back(fd);
  sockaddr_in addr = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) throw std::runtime_error("connect failed");
  pollfd p{fd, POLLOUT, 0};
  // A result of 1 means the socket became ready within wait_ms; 0 means the timeout passed with
  // the handshake still pending.
  return poll(&p, 1, wait_ms) == 1;
}

}  // namespace

StalledListener::StalledListener() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  // The backlog of 0 keeps the accept queue as short as the kernel allows, and this listener never
  // calls accept.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 0) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // The kernel takes a few handshakes into the queue even with a backlog of 0; fill it until one
  // stalls. That stalled attempt stays pending too, so the probe's attempt queues behind it.
  for (int i = 0; i < 16; ++i) {
    // At most 16 attempts of 200 ms each, so the constructor gives up after roughly 3.2 seconds of
    // waiting.
    if (!connects_within(port_, 200, queued_)) return;
  }
  throw std::runtime_error("the accept queue never filled");
}

StalledListener::~StalledListener() {
  // The queued client sockets are closed before the listener they are waiting on.
  for (int fd : queued_) close(fd);
  if (listener_ >= 0) close(listener_);
}

// Uses a read-modify-write of the inode flags: all other attribute bits are written back unchanged
// and only FS_APPEND_FL changes. Returns false if the open or either ioctl fails.
bool set_append_only(const fs::path& folder, bool on) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

std::string read_file(const fs::path& path) {
  // Binary mode, and rdbuf() copies the whole stream, so the returned bytes match the file
  // exactly.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  // trunc replaces any existing content; checking flush() surfaces a failed write as an exception
  // here rather than losing it when the stream closes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tavrix::testing
