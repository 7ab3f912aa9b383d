#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <nlohmann/json.hpp>

#include "framework/plugins.h"

namespace tavrix {

SingleInstancePlugin::SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}
SingleInstancePlugin::~SingleInstancePlugin() = default;

std::string SingleInstancePlugin::socket_path(const std::string& identifier) {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty() || !QDir(dir).exists()) dir = QDir::tempPath();
  return (dir + "/" + QString::fromStdString(identifier) + "-" + QString::number(getuid()) +
          ".sock").toStdString();
}

Result<void> SingleInstancePlugin::setup(App& app) {
  const QString path = QString::fromStdString(socket_path(app.config().identifier));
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

}  // namespace tavrix
