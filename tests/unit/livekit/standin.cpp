/*
 * Runs the Node LiveKit test server as a child process for one test and reports its results. The
 * constructor forks and execs the server, then polls for the ready file it writes, which gives the
 * ports and URL. results() fetches the server's JSON over HTTP from the control port, using a
 * fresh connection for each call. The destructor ends the child and deletes the temporary work
 * folder. Beside it are HS256 token minting and the switch to a loopback-only network namespace.
 */
#include "standin.h"

#include <fcntl.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/end_child.h"

namespace tavrix::test {
namespace fs = std::filesystem;

void enter_private_network() {
  // A new network namespace starts with lo present but down; lo is then brought up with a
  // read-modify-write of its flags.
  if (unshare(CLONE_NEWNET) != 0) {
    throw std::system_error(errno, std::system_category(), "unshare(CLONE_NEWNET)");
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  ifreq request{};
  // The request is zero-initialized and at most IFNAMSIZ-1 characters are copied, so the name
  // stays NUL-terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    close(fd);
    throw std::system_error(errno, std::system_category(), "SIOCGIFFLAGS lo");
  }
  // The flags are ORed into the current ones, so whatever lo already had is kept.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
    close(fd);
    throw std::system_error(errno, std::system_category(), "SIOCSIFFLAGS lo");
  }
  close(fd);
}

namespace {

// The buffer holds the padded base64 length, 4·ceil(n/3). For example, 5 bytes give 8 characters,
// ending in one '=', and trimming leaves 7. The characters + and / become - and _, as base64url
// requires.
std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  // EVP_EncodeBlock returns the number of characters it wrote, not counting its terminator, so the
  // string is cut to exactly that.
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string base64url(const std::string& text) {
  return base64url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

// The token is header.claims.signature, each part base64url without padding. The signature is
// HMAC-SHA256 of the first two parts joined by a dot, keyed with api_secret. A server with a
// different secret therefore refuses it.
std::string mint_token(const TokenGrant& grant) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  const nlohmann::json claims = {
      {"sub", grant.identity},
      {"iss", grant.api_key},
      {"nbf", now - 60},
      {"exp", now + 600},
      {"video",
       {{"roomJoin", true},
        {"room", grant.room},
        {"canPublish", grant.can_publish},
        {"canSubscribe", grant.can_subscribe}}}};
  // The server checks the signature against these exact encoded bytes, so the dumps must not be
  // re-serialized after signing.
  const std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), grant.api_secret.data(), static_cast<int>(grant.api_secret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
       &mac_size);
  return signing_input + "." + base64url(mac, mac_size);
}

fs::path Standin::directory() {
  // With the variable unset, the server is looked up relative to the current working directory.
  const char* source = std::getenv("TAVRIX_SOURCE_DIR");
  return fs::path(source ? source : ".") / "tests" / "support" / "livekit-server";
}

fs::path Standin::pki() {
  const char* dir = std::getenv("TAVRIX_E2E_PKI");
  return dir ? dir : "/var/lib/tavrix-e2e/pki";
}

std::vector<std::string> Standin::tls_args() {
  return {"--tls-cert", (pki() / "server.crt").string(), "--tls-key", (pki() / "server.key").string()};
}

Standin::Standin(std::vector<std::string> extra) {
  const fs::path dir = directory();
  // The check runs before forking, so a server that was never prepared fails with instructions
  // instead of a node error in the log.
  if (!fs::exists(dir / "node_modules" / "@roamhq" / "wrtc")) {
    throw std::runtime_error("the LiveKit test server is not prepared in " + dir.string() +
                             " (run scripts/prepare-tests.sh)");
  }
  // mkdtemp replaces the XXXXXX in place, so the array must be writable; it then holds the
  // folder's name.
  char pattern[] = "/tmp/tavrix-livekit-server-XXXXXX";
  if (!mkdtemp(pattern)) throw std::system_error(errno, std::system_category(), "mkdtemp");
  work_ = pattern;
  const fs::path ready = work_ / "ready.json";
  std::vector<std::string> args = {"node", (dir / "server.mjs").string(), "--ready-file",
                                   ready.string(), "--out", (work_ / "results.json").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const std::string log = (work_ / "server.log").string();
  pid_ = fork();
  if (pid_ < 0) throw std::system_error(errno, std::system_category(), "fork");
  // Everything below runs only in the child, between fork and exec.
  if (pid_ == 0) {
    // A test process that dies (a hang ended by the test timeout) takes the server with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The child's stdout and stderr go to server.log, which the parent reads back into its error
    // messages.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // A failed chdir exits with 126 and a failed exec with 127. The parent sees either exit
    // through waitpid and reports it together with the log.
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("node", argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that has already exited and been reaped has its pid set to -1. This stops the
    // destructor from ending a pid that may no longer be the server.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the LiveKit test server ended at start: " + read_file(log));
    }
    // The server writes the file whole and renames it into place.
    if (fs::exists(ready)) {
      // Once the ready file exists it is complete, so one parse gives the listening port, the
      // control port and the URL.
      const auto info = nlohmann::json::parse(read_file(ready));
      port_ = info.at("port").get<int>();
      control_port_ = info.at("controlPort").get<int>();
      url_ = info.at("url").get<std::string>();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the LiveKit test server did not start: " + read_file(log));
}

Standin::~Standin() {
  // end_child receives -1 when the child was already reaped at start. The work folder is kept for
  // inspection only when the keep variable is set.
  end_child(pid_);
  std::error_code ignored;
  if (!work_.empty() && !std::getenv("TAVRIX_KEEP_LIVEKIT_SERVER")) fs::remove_all(work_, ignored);
}

nlohmann::json Standin::results() const {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  // Each call opens a fresh connection to the control port and sends one HTTP/1.1 GET for
  // /results.
  socket.connect({boost::asio::ip::make_address("127.0.0.1"),
                  static_cast<unsigned short>(control_port_)});
  // A server that stops answering fails the read instead of hanging the test.
  const timeval limit{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  http::request<http::empty_body> request{http::verb::get, "/results", 11};
  request.set(http::field::host, "127.0.0.1");
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The body limit is raised to 64 MiB, so large results with many sessions still parse.
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, parser);
  // A body that is not JSON makes parse throw, so the test fails there.
  return nlohmann::json::parse(parser.get().body());
}

}  // namespace tavrix::test
