/*
 * Lets a page open a URL with the desktop's default handler and show files in the file manager,
 * with handle() dispatching the two commands and returning false for any other. For open_url,
 * handle() checks the `url` argument and refuses any `with` value. It then passes the URL through
 * the access tables' scope check and then the general outgoing check before handing it to the
 * platform. For reveal_item_in_dir, each path is revealed in turn. The file manager is asked over
 * the session bus first, and the containing folder is opened when that fails.
 */
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QUrl>

#include "framework/page_scripts.h"
#include "framework/plugins.h"
#include "platform/desktop_open.h"

namespace tavrix {

std::vector<std::string> OpenerPlugin::page_scripts() const {
  std::vector<std::string> scripts{opener_page_script()};
  if (intercept_links_) scripts.push_back(opener_link_interception_script());
  return scripts;
}

Result<void> OpenerPlugin::open_url(const std::string& url) {
  if (auto refusal = outgoing_url_refusal(url)) return make_error(*refusal);
  // xdg-open receives the text as given (it holds no control character, so it is the URL that
  // was judged): Qt's URL class would rewrite its scheme and host.
  return platform::open_with_default_handler(url);
}

Result<void> OpenerPlugin::open_url_in_scope(const AccessTables& tables, const std::string& url) {
  // A URL must pass both checks: this scope check here, then the outgoing check inside open_url.
  if (auto refusal = opener_url_refusal(tables, url)) return make_error(*refusal);
  return open_url(url);
}

Result<void> OpenerPlugin::reveal_item_in_dir(const std::string& path) {
  QFileInfo info(QString::fromStdString(path));
  if (!info.exists()) return make_error("path does not exist: " + path);
  QString uri = QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded);
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems");
  // The second argument of ShowItems is a startup id, sent empty.
  call << QStringList{uri} << QString();
  // This blocks the event loop for up to 3000 ms. A timeout or a missing file manager yields an
  // error reply, which leads to the fallback below.
  QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
  if (reply.type() == QDBusMessage::ReplyMessage) return ok_result();
  // The folder through the platform's own start (Qt's would hand the child every open file).
  if (!platform::open_with_default_handler(info.absolutePath().toStdString()))
    return make_error("failed to reveal " + path);
  return ok_result();
}

bool OpenerPlugin::handle(App& app, const std::string& command, InvokeRequest& request) {
  const auto& args = request.body.json;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return std::nullopt;
  };
  if (command == "open_url") {
    auto url = text("url");
    if (!url) {
      request.responder.reject("invalid args `url` for command `open_url`: command open_url missing required key url");
      return true;
    }
    // A page never chooses the program: any `with` but absent, null or empty is refused.
    if (args.is_object() && args.contains("with") && !args["with"].is_null() &&
        !(args["with"].is_string() && args["with"].get_ref<const std::string&>().empty())) {
      request.responder.reject(kOpenWithRefusedText);
      return true;
    }
    auto r = open_url_in_scope(app.context().access, *url);
    // Success resolves with the JSON value null.
    r ? request.responder.resolve_json("null") : request.responder.reject(r.error());
    return true;
  }
  if (command == "reveal_item_in_dir") {
    std::vector<std::string> paths;
    // A `paths` array takes precedence over `path`. Entries that are not strings are dropped, so
    // an array holding none ends in the missing-key refusal.
    if (args.is_object() && args.contains("paths") && args["paths"].is_array()) {
      for (const auto& p : args["paths"])
        if (p.is_string()) paths.push_back(p.get<std::string>());
    } else if (auto p = text("path")) {
      paths.push_back(*p);
    }
    if (paths.empty()) {
      request.responder.reject("invalid args `paths` for command `reveal_item_in_dir`: command reveal_item_in_dir missing required key paths");
      return true;
    }
    // Paths revealed before a failing one stay revealed; the reply names only the first failure.
    for (const auto& p : paths) {
      auto r = reveal_item_in_dir(p);
      if (!r) {
        request.responder.reject(r.error());
        return true;
      }
    }
    request.responder.resolve_json("null");
    return true;
  }
  return false;
}

}  // namespace tavrix
