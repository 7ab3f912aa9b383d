#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <nlohmann/json.hpp>

#include "framework/plugins.h"
#include "platform/paths.h"

namespace tavrix {

SingleInstancePlugin::SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}
SingleInstancePlugin::~SingleInstancePlugin() = default;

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
  {
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(1000)) {
      nlohmann::json handover = {{"args", app.arguments()},
                                 {"cwd", QDir::currentPath().toStdString()}};
      probe.write(QByteArray::fromStdString(handover.dump() + "\n"));
      probe.waitForBytesWritten(2000);
      probe.waitForReadyRead(2000);  // the running instance acknowledges
      probe.disconnectFromServer();
      app.mark_handed_over();
      return ok_result();
    }
  }
  QLocalServer::removeServer(path);  // a socket left by an instance that ended abnormally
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
  if (!server_) return;
  server_->close();  // also removes the socket file
  server_.reset();
}

}  // namespace tavrix
