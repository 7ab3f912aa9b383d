#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include "framework/page_scripts.h"
#include "framework/plugins.h"

namespace tavrix {

std::vector<std::string> NotificationPlugin::page_scripts() const {
  return {notification_page_script()};
}

Result<void> NotificationPlugin::show(const std::string& title, const std::optional<std::string>& body) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify");
  call << QCoreApplication::applicationName() << quint32(0) << QString()
       << QString::fromStdString(title) << QString::fromStdString(body.value_or(std::string()))
       << QStringList() << QVariantMap() << qint32(-1);
  QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
  if (reply.type() == QDBusMessage::ErrorMessage)
    return make_error(reply.errorMessage().isEmpty() ? reply.errorName().toStdString()
                                                     : reply.errorMessage().toStdString());
  return ok_result();
}

bool NotificationPlugin::handle(App&, const std::string& command, InvokeRequest& request) {
  const auto& args = request.body.json;
  // The desktop needs no permission for notifications.
  if (command == "is_permission_granted") return request.responder.resolve_json("true"), true;
  if (command == "request_permission" || command == "permission_state")
    return request.responder.resolve_json("\"granted\""), true;
  if (command == "notify") {
    const nlohmann::json* options = nullptr;
    if (args.is_object() && args.contains("options") && args["options"].is_object()) options = &args["options"];
    if (!options || !options->contains("title") || !(*options)["title"].is_string()) {
      request.responder.reject("invalid args `options` for command `notify`: missing field `title`");
      return true;
    }
    std::optional<std::string> body;
    if (options->contains("body") && (*options)["body"].is_string()) body = (*options)["body"].get<std::string>();
    auto r = show((*options)["title"].get<std::string>(), body);
    r ? request.responder.resolve_json("null") : request.responder.reject(r.error());
    return true;
  }
  return false;
}

UpdaterPlugin::UpdaterPlugin() : ExtensiblePlugin("updater", {updater_page_script()}) {}

}  // namespace tavrix
