#include <QCoreApplication>
#include <QGuiApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "framework/page_scripts.h"
#include "framework/plugins.h"

namespace tavrix {

std::vector<std::string> NotificationPlugin::page_scripts() const {
  return {notification_page_script()};
}

struct NotificationPlugin::Pending {
  QString title;
  QString body;
  Done done;
};

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr int kCallLimitMs = 5000;

// The error text of a failed call.
std::string error_text(const QDBusMessage& reply) {
  return reply.errorMessage().isEmpty() ? reply.errorName().toStdString() : reply.errorMessage().toStdString();
}

// Whether a failed capability query means that no notification server took part: none owns the
// name and none could be started, there is no bus, or none answered within the limit. The show
// would fail the same way after a second wait, so the notification ends here with this text.
// Every other failure (a server without the query, one that refuses or fails at it) is a server
// that cannot say.
bool no_server_answered(const QDBusMessage& reply) {
  static const QStringList names = {
      QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"), QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
      QStringLiteral("org.freedesktop.DBus.Error.NoReply"),        QStringLiteral("org.freedesktop.DBus.Error.Timeout"),
      QStringLiteral("org.freedesktop.DBus.Error.TimedOut"),       QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
      QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
  };
  const QString name = reply.errorName();
  return names.contains(name) || name.startsWith(QStringLiteral("org.freedesktop.DBus.Error.Spawn."));
}

// Sends `call` on the session bus without waiting for it; `then` gets the answer (or the error
// of the limit) on the event-loop thread, unless `owner` is gone by then. Never calls `then`
// before it returns.
template <class Then>
void call_later(QObject* owner, const QDBusMessage& call, Then then) {
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, kCallLimitMs), owner);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner, [watcher, then = std::move(then)]() mutable {
    watcher->deleteLater();
    then(watcher->reply());
  });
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

NotificationPlugin::NotificationPlugin() : calls_(std::make_unique<QObject>()) {}
NotificationPlugin::~NotificationPlugin() = default;

void NotificationPlugin::show(const std::string& title, const std::optional<std::string>& body, Done done) {
  auto pending = std::make_shared<Pending>(
      Pending{QString::fromStdString(title), QString::fromStdString(body.value_or(std::string())), std::move(done)});
  // The summary is plain text to every server; only the body may be read as markup.
  if (pending->body.isEmpty()) return send(std::move(pending), false, kService);
  // A server whose answer is known is not asked again: the bus says who serves the name now.
  QDBusMessage owner_query = QDBusMessage::createMethodCall(kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner");
  owner_query << QString::fromLatin1(kService);
  call_later(calls_.get(), owner_query, [this, pending](const QDBusMessage& reply) {
    if (known_ && reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
        reply.arguments().first().toString().toStdString() == known_->owner)
      return send(pending, known_->markup, known_->owner);
    ask_capabilities(pending);
  });
}

// Whether the server reads a body as markup ("body-markup" among its capabilities). A server that
// cannot tell is taken to read markup, so that the page's text can only ever show as text.
void NotificationPlugin::ask_capabilities(std::shared_ptr<Pending> pending) {
  call_later(calls_.get(), QDBusMessage::createMethodCall(kService, kPath, kService, "GetCapabilities"),
             [this, pending](const QDBusMessage& reply) {
               const bool answered = reply.type() == QDBusMessage::ReplyMessage;
               if (!answered && no_server_answered(reply)) return finish(pending, make_error(error_text(reply)));
               const QVariantList args = answered ? reply.arguments() : QVariantList();
               const bool said = args.size() == 1 && args.first().metaType() == QMetaType::fromType<QStringList>();
               const bool markup = !said || args.first().toStringList().contains(QStringLiteral("body-markup"));
               // A server's error, like its answer, comes from its own name on the bus; one the
               // bus gives in its stead (its policy refusing the call) names no server.
               const std::string owner = reply.service().toStdString();
               if (owner.empty() || owner.front() != ':') return send(pending, markup, kService);
               // What a server answers, or that it cannot say, holds until another takes the
               // name. The notification goes to the server that answered, by its own name: a
               // server that took the name meanwhile may read the body otherwise.
               known_ = KnownServer{owner, markup};
               send(pending, markup, owner);
             });
}

void NotificationPlugin::send(std::shared_ptr<Pending> pending, bool markup, const std::string& destination) {
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(destination), kPath, kService, "Notify");
  // The desktop tells the program's notifications by its desktop entry (to group or mute them)
  // and shows its icon, both installed under the program's identifier.
  const QString entry = QGuiApplication::desktopFileName();
  QVariantMap hints;
  if (!entry.isEmpty()) hints.insert(QStringLiteral("desktop-entry"), entry);
  call << QCoreApplication::applicationName() << quint32(0) << entry << pending->title
       << (markup ? as_markup_text(pending->body) : pending->body) << QStringList() << hints << qint32(-1);
  call_later(calls_.get(), call, [this, pending](const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage) return finish(pending, make_error(error_text(reply)));
    finish(pending, ok_result());
  });
}

void NotificationPlugin::finish(const std::shared_ptr<Pending>& pending, Result<void> result) {
  if (pending->done) pending->done(std::move(result));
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
    show((*options)["title"].get<std::string>(), body, [responder = request.responder](Result<void> r) {
      r ? responder.resolve_json("null") : responder.reject(r.error());
    });
    return true;
  }
  return false;
}

UpdaterPlugin::UpdaterPlugin() : ExtensiblePlugin("updater", {updater_page_script()}) {}

}  // namespace tavrix
