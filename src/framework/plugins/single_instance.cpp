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

// How long a start waits for the holder of the lock to listen (it does so right after it takes
// the lock) or to let it go (a quitting instance stops listening first).
constexpr auto kClaimWait = std::chrono::seconds(10);

// The most a kept socket path may take; a socket's address is far shorter.
constexpr std::size_t kMaxKeptPath = 4096;

std::string base_name(const std::string& identifier) { return identifier + "-" + std::to_string(::getuid()); }

// `instance` in the identifier's folder of the user's data home, which holds the lock: every
// session of the user (the desktop's, a terminal's, an ssh login's, a service's) finds the same
// folder, whatever its $XDG_RUNTIME_DIR. It is created with mode 0700 when missing, opened without
// following a link, and checked once open: a folder of this user, tightened when others may enter.
struct InstanceFolder {
  std::string path;
  int fd = -1;
};

Result<InstanceFolder> open_instance_folder(const std::string& identifier) {
  auto data = platform::local_app_data_dir();
  if (!data) return make_error("no folder of this user to hold the single-instance lock and socket");
  std::error_code ec;
  const std::filesystem::path app_dir = *data / identifier;
  std::filesystem::create_directories(app_dir, ec);
  if (ec) return make_error("cannot create " + app_dir.string() + ": " + ec.message());
  const std::string dir = (app_dir / "instance").string();
  const std::string not_private = dir + " is not a private folder of this user";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return make_error("cannot create " + dir + ": " + std::strerror(errno));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return make_error(not_private);
    return make_error("cannot open " + dir + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return make_error(not_private);
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    const int error = errno;
    ::close(fd);
    return make_error("cannot make " + dir + " private: " + std::strerror(error));
  }
  return InstanceFolder{dir, fd};
}

// The lock file stays when the client ends: removing it would let two starts lock two different
// files of the same name. Anything else in its place (a folder, a FIFO, a socket, a link, a file
// of another user) is refused: it is not ours to lock, and a link could lead anywhere.
Result<int> open_lock_file(const InstanceFolder& folder, const std::string& name) {
  const std::string path = folder.path + "/" + name;
  const int fd = ::openat(folder.fd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  const int open_error = errno;
  struct stat st {};
  if (fd >= 0 ? ::fstat(fd, &st) == 0 : ::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
      if (fd >= 0) ::close(fd);
      return make_error(path + " is not a file of this user");
    }
  }
  if (fd < 0) return make_error("cannot open " + path + ": " + std::strerror(open_error));
  return fd;
}

// The path of the holder's socket, kept beside the lock by the holder; empty when there is none
// to believe (none kept yet, or not a file of this user holding one absolute path).
std::string read_kept_socket(const InstanceFolder& folder, const std::string& name) {
  const int fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
      static_cast<std::size_t>(st.st_size) <= kMaxKeptPath) {
    text.resize(kMaxKeptPath + 1);
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  if (text.size() < 2 || text.size() > kMaxKeptPath || text.front() != '/' || !text.ends_with('\n')) return {};
  text.pop_back();
  if (text.find('\0') != std::string::npos || text.find('\n') != std::string::npos) return {};
  return text;
}

// Replaces the kept socket path by a new file renamed over it, so that a start reads the old path
// or the new one whole. Only the holder of the lock writes it.
Result<void> keep_socket(const InstanceFolder& folder, const std::string& name, const std::string& socket) {
  const std::string part = name + ".part";
  const auto failed = [&](int error) {
    return make_error("cannot write " + folder.path + "/" + name + ": " + std::strerror(error));
  };
  ::unlinkat(folder.fd, part.c_str(), 0);
  const int fd = ::openat(folder.fd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errno);
  const std::string text = socket + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int write_error = errno;
  ::close(fd);
  if (!written || ::renameat(folder.fd, part.c_str(), folder.fd, name.c_str()) != 0) {
    const int error = written ? errno : write_error;
    ::unlinkat(folder.fd, part.c_str(), 0);
    return failed(error);
  }
  return ok_result();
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
  const std::string name = base_name(identifier) + ".sock";
  const std::string runtime = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString();
  if (!runtime.empty() && runtime.front() == '/' && is_private_folder(runtime)) return runtime + "/" + name;
  // Anyone may create files in the temporary folder, and take a predictable name there first.
  auto folder = open_instance_folder(identifier);
  if (!folder) return make_error(folder.error());
  ::close(folder->fd);
  return folder->path + "/" + name;
}

Result<void> SingleInstancePlugin::setup(App& app) {
  const std::string identifier = app.config().identifier;
  auto where = socket_path(identifier);
  if (!where) return make_error("single instance socket: " + where.error());
  const QString path = QString::fromStdString(*where);
  auto folder = open_instance_folder(identifier);
  if (!folder) return make_error("single instance lock: " + folder.error());
  folder_ = folder->fd;
  const std::string name = base_name(identifier);
  const std::string lock_path = folder->path + "/" + name + ".lock";
  kept_name_ = name + ".socket-path";
  auto lock = open_lock_file(*folder, name + ".lock");
  if (!lock) return make_error("single instance lock: " + lock.error());
  const int fd = *lock;
  const std::string message =
      nlohmann::json{{"args", app.arguments()}, {"cwd", QDir::currentPath().toStdString()}}.dump() + "\n";

  // Whoever holds the lock is the running instance, or is about to listen as one: a start that
  // cannot take it hands over at the socket the holder keeps beside the lock, and tries again for
  // a while when nobody listens yet.
  const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    const bool claimed = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!claimed && errno != EWOULDBLOCK && errno != EINTR) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return make_error("single instance lock: cannot lock " + lock_path + ": " + reason);
    }
    // This start's own socket is also asked: a running client of a version that kept no path
    // listens there, holding the lock or not.
    Handover outcome = Handover::NobodyListens;
    if (!claimed) {
      const std::string kept = read_kept_socket(*folder, kept_name_);
      if (!kept.empty() && kept != *where) outcome = hand_over(QString::fromStdString(kept), message);
    }
    if (outcome == Handover::NobodyListens) outcome = hand_over(path, message);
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
  if (auto kept = keep_socket(*folder, kept_name_, *where); !kept)
    return make_error("single instance lock: " + kept.error());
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
  // Removed while the lock is still held: from the moment it is let go the path is the next
  // holder's to keep.
  if (lock_ >= 0 && folder_ >= 0) ::unlinkat(folder_, kept_name_.c_str(), 0);
  // Not listening any more: a start from now on becomes the running instance at once, although
  // this process may take a few seconds more to end.
  release_lock();
}

void SingleInstancePlugin::release_lock() {
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
}

}  // namespace tavrix
