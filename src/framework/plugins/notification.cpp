#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "framework/page_scripts.h"
#include "framework/plugins.h"

namespace tavrix {

std::vector<std::string> NotificationPlugin::page_scripts() const {
  return {notification_page_script()};
}

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallLimitMs = 5000;

// The error text of a failed call.
std::string error_text(const QDBusMessage& reply) {
  return reply.errorMessage().isEmpty() ? reply.errorName().toStdString() : reply.errorMessage().toStdString();
}

// Whether the notification server reads a body as markup ("body-markup" among its capabilities).
// Asked at every notification: the server may be replaced while the client runs. A server that
// cannot tell is taken to read markup, so that the page's text can only ever show as text. A
// server that is missing or does not answer fails here, so the event loop waits for it once.
Result<bool> body_is_markup(QDBusConnection& bus) {
  QDBusMessage reply =
      bus.call(QDBusMessage::createMethodCall(kService, kPath, kService, "GetCapabilities"), QDBus::Block, kCallLimitMs);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    if (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")) return true;
    return make_error(error_text(reply));
  }
  if (reply.arguments().isEmpty()) return true;
  return reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
}

// The page's text as markup that shows exactly that text: the three characters that start markup
// or an entity become entities.
QString as_markup_text(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '&': out += QStringLiteral("&amp;"); break;
      case '<': out += QStringLiteral("&lt;"); break;
      case '>': out += QStringLiteral("&gt;"); break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<void> NotificationPlugin::show(const std::string& title, const std::optional<std::string>& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  QString body_text = QString::fromStdString(body.value_or(std::string()));
  // The summary is plain text to every server; only the body may be read as markup.
  if (!body_text.isEmpty()) {
    auto markup = body_is_markup(bus);
    if (!markup) return make_error(markup.error());
    if (*markup) body_text = as_markup_text(body_text);
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  call << QCoreApplication::applicationName() << quint32(0) << QString() << QString::fromStdString(title)
       << body_text << QStringList() << QVariantMap() << qint32(-1);
  QDBusMessage reply = bus.call(call, QDBus::Block, kCallLimitMs);
  if (reply.type() == QDBusMessage::ErrorMessage) return make_error(error_text(reply));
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
