#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <nlohmann/json.hpp>

#include "framework/plugins.h"
#include "platform/paths.h"

namespace tavrix {

SingleInstancePlugin::SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}
SingleInstancePlugin::~SingleInstancePlugin() { release_lock(); }

namespace {

// A folder that only this user can enter: a real folder (no link), owned by the user, with no
// access for group or others.
bool is_private_folder(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

// Creates `dir` with mode 0700 when it is missing and tightens a folder of ours that others may
// enter. Refuses a folder of someone else, or a link.
Result<void> make_private_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return make_error("cannot create " + dir + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return make_error("cannot read " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return make_error(dir + " is not a private folder of this user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return make_error("cannot make " + dir + " private: " + std::strerror(errno));
  return ok_result();
}

// How long a start waits for the holder of the lock to listen (it does so right after it takes
// the lock) or to let it go (a quitting instance stops listening first).
constexpr auto kClaimWait = std::chrono::seconds(10);

std::string lock_path_for(const std::string& socket) {
  const std::string suffix = ".sock";
  const std::string base = socket.size() > suffix.size() && socket.ends_with(suffix)
                               ? socket.substr(0, socket.size() - suffix.size())
                               : socket;
  return base + ".lock";
}

// The lock file lives in the same private folder as the socket. It stays when the client ends:
// removing it would let two starts lock two different files of the same name.
Result<int> open_lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return make_error(path + " is not a file of this user");
  }
  return fd;
}

enum class Handover { Done, NobodyListens, Lost };

// Hands this start's arguments to the instance listening at `path`. Lost: it closed the
// connection before it read them (it was quitting, or ended).
Handover hand_over(const QString& path, const std::string& message) {
  QLocalSocket probe;
  probe.connectToServer(path);
  if (!probe.waitForConnected(1000)) return Handover::NobodyListens;
  probe.write(QByteArray::fromStdString(message));
  probe.waitForBytesWritten(2000);
  // The running instance acknowledges from its event loop; one that is still starting reads the
  // message later, so a connection that stays open without an answer counts as handed over.
  const bool acknowledged = probe.waitForReadyRead(2000);
  const bool open = probe.state() == QLocalSocket::ConnectedState;
  probe.abort();
  return acknowledged || open ? Handover::Done : Handover::Lost;
}

}  // namespace

Result<std::string> SingleInstancePlugin::socket_path(const std::string& identifier) {
  const std::string name = identifier + "-" + std::to_string(::getuid()) + ".sock";
  const std::string runtime = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString();
  if (!runtime.empty() && runtime.front() == '/' && is_private_folder(runtime)) return runtime + "/" + name;
  // Anyone may create files in the temporary folder, and take a predictable name there first.
  auto data = platform::local_app_data_dir();
  if (!data) return make_error("no folder of this user to hold the single-instance socket");
  std::error_code ec;
  const std::filesystem::path app_dir = *data / identifier;
  std::filesystem::create_directories(app_dir, ec);
  if (ec) return make_error("cannot create " + app_dir.string() + ": " + ec.message());
  const std::string dir = (app_dir / "instance").string();
  if (auto made = make_private_folder(dir); !made) return make_error(made.error());
  return dir + "/" + name;
}

Result<void> SingleInstancePlugin::setup(App& app) {
  auto where = socket_path(app.config().identifier);
  if (!where) return make_error("single instance socket: " + where.error());
  const QString path = QString::fromStdString(*where);
  const std::string lock_path = lock_path_for(*where);
  auto lock = open_lock_file(lock_path);
  if (!lock) return make_error("single instance lock: " + lock.error());
  const int fd = *lock;
  const std::string message =
      nlohmann::json{{"args", app.arguments()}, {"cwd", QDir::currentPath().toStdString()}}.dump() + "\n";

  // Whoever holds the lock is the running instance, or is about to listen as one: a start that
  // cannot take it hands over, and tries again for a while when nobody listens yet.
  const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    const bool claimed = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!claimed && errno != EWOULDBLOCK && errno != EINTR) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return make_error("single instance lock: cannot lock " + lock_path + ": " + reason);
    }
    // Also asked while holding the lock: a running client of a version without it listens there.
    const Handover outcome = hand_over(path, message);
    if (outcome == Handover::Done) {
      ::close(fd);
      app.mark_handed_over();
      return ok_result();
    }
    if (claimed && outcome == Handover::NobodyListens) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return make_error("single instance lock: another start of the client holds " + lock_path +
                        " and takes no second starts");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  lock_ = fd;

  // Only the holder of the lock gets here, so a socket in the way was left by an instance that
  // ended abnormally.
  QLocalServer::removeServer(path);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path))
    return make_error("single instance socket: " + server_->errorString().toStdString());
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this, &app] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, &app, socket] {
        if (!socket->canReadLine()) return;
        auto message = nlohmann::json::parse(socket->readLine().toStdString(), nullptr, false);
        socket->write("ok\n");
        socket->flush();
        std::vector<std::string> args;
        std::string cwd;
        if (message.is_object()) {
          if (message.contains("args") && message["args"].is_array())
            for (const auto& a : message["args"])
              if (a.is_string()) args.push_back(a.get<std::string>());
          if (message.contains("cwd") && message["cwd"].is_string()) cwd = message["cwd"].get<std::string>();
        }
        if (callback_) callback_(app, std::move(args), std::move(cwd));
      });
    }
  });
  return ok_result();
}

void SingleInstancePlugin::on_exit(App&) {
  if (server_) {
    server_->close();  // also removes the socket file
    server_.reset();
  }
  // Not listening any more: a start from now on becomes the running instance at once, although
  // this process may take a few seconds more to end.
  release_lock();
}

void SingleInstancePlugin::release_lock() {
  if (lock_ < 0) return;
  ::close(lock_);
  lock_ = -1;
}

}  // namespace tavrix
