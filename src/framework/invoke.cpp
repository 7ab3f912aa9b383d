// Page-to-native calls: access control, then the framework's core plugins, the registered
// plugins, or the application's command handler.
#include <QApplication>
#include <QCursor>
#include <QPalette>
#include <QScreen>
#include <QWebEngineView>
#include <QWindow>

#include "framework/app.h"
#include "framework/in_flight.h"
#include "framework/internal.h"
#include "framework/window.h"

namespace tavrix {

using nlohmann::json;

namespace {

// Turns logical pixels into device pixels, rounding to the nearest integer: a width of 801 at
// scale 1.25 gives 1001.25, which becomes 1001.
json size_json(const QSize& s, qreal scale) {
  return {{"width", static_cast<std::int64_t>(std::lround(s.width() * scale))},
          {"height", static_cast<std::int64_t>(std::lround(s.height() * scale))}};
}
json point_json(const QPoint& p, qreal scale) {
  return {{"x", static_cast<std::int64_t>(std::lround(p.x() * scale))},
          {"y", static_cast<std::int64_t>(std::lround(p.y() * scale))}};
}
// A null screen becomes JSON null. Geometry and work area are both scaled by that screen's own
// device pixel ratio, so monitors with different ratios each report their own physical numbers.
json monitor_json(const QScreen* screen) {
  if (!screen) return nullptr;
  qreal scale = screen->devicePixelRatio();
  QRect g = screen->geometry();
  QRect a = screen->availableGeometry();
  return {{"name", screen->name().toStdString()},
          {"size", size_json(g.size(), scale)},
          {"position", point_json(g.topLeft(), scale)},
          {"workArea", {{"position", point_json(a.topLeft(), scale)}, {"size", size_json(a.size(), scale)}}},
          {"scaleFactor", scale}};
}

// The empty name is refused. Each byte is cast to unsigned char before isalnum, since a negative
// char value is undefined for it.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_'))
      return false;
  return true;
}

std::string args_error(const std::string& key, const std::string& command, const std::string& cause) {
  return "invalid args `" + key + "` for command `" + command + "`: " + cause;
}

}  // namespace

// Builds the request and its responder before any check, so every refusal is answered through the
// same responder as a real answer. Returns nullopt once the call has already been refused.
std::optional<InvokeRequest> App::admit_call(Bridge& bridge, Window& window,
                                             const std::string& document, const std::string& id,
                                             const std::string& command) {
  InvokeRequest request;
  request.command = command;
  request.window_label = window.label();
  request.webview_label = window.label();
  request.page_url = bridge.document_url();
  QPointer<Bridge> target(&bridge);
  auto poster = poster_;
  auto* self = this;
  InFlightTicket ticket(bridge.calls_in_flight());
  // The answer goes to the document that asked, and only while it is the committed one.
  request.responder = Responder([self, poster, target, document, id, command, ticket](bool ok, std::string text) {
    ticket.answered();
    auto deliver = [target, document, id, command, ok, text = std::move(text)] {
      // Whether the document is still the committed one is checked when the answer is delivered,
      // not when the call was made. A call whose document was replaced while it ran is dropped,
      // and so is one whose bridge is gone, which leaves the QPointer null.
      const bool current = target && target->document() == document;
      qCDebug(lcPageCalls) << "answer to" << QString::fromStdString(command) << "for document"
                           << QString::fromStdString(document)
                           << (current ? "delivered" : "dropped: the document was replaced");
      if (current)
        emit target->answered(QString::fromStdString(document), QString::fromStdString(id), ok,
                              QString::fromStdString(text));
    };
    // Off the event loop thread the answer is queued through the poster, which discards it once
    // the poster is closed or its target is destroyed.
    if (self->on_event_loop_thread()) deliver();
    else poster->post(std::move(deliver));
  });

  // Admission comes before take(), so a refused call never occupies one of the document's places.
  if (auto refusal = admission_refusal(bridge, window, document, command)) {
    request.responder.reject(*refusal);
    return std::nullopt;
  }
  // A call whose arguments come in pieces holds one place from its start to its answer.
  if (auto refusal = ticket.take(command)) {
    request.responder.reject(*refusal);
    return std::nullopt;
  }
  return request;
}

// Returns nullopt when the call may proceed, otherwise the refusal text. An empty document id
// never matches, so a call sent before any hello is refused.
std::optional<std::string> App::admission_refusal(Bridge& bridge, Window& window,
                                                  const std::string& document,
                                                  const std::string& command) const {
  // A document that has been replaced has no say any more; nothing reaches it either.
  if (document.empty() || document != bridge.document()) return not_allowed_text(command);

  // Admission first, from the command and the calling document alone: the body of a refused call
  // is never looked at.
  const std::string& page_url = bridge.document_url();
  // The window's label serves as both window and web view label, because each window holds exactly
  // one web view.
  CallSite site{command, window.label(), window.label(), page_url, page_kind(window, page_url)};
  return check_access(context_.access, site, reg_.server_address);
}

// The order is admission, then the "oversized" flag, then the size and body checks on the raw
// text, and only then parsing, so no refused body is ever parsed.
void App::handle_invoke(Bridge& bridge, Window& window, const std::string& document,
                        const std::string& id, const std::string& command,
                        const std::string& kind, const QString& data) {
  auto admitted = admit_call(bridge, window, document, id, command);
  if (!admitted) return;
  InvokeRequest& request = *admitted;

  // Then the limits, on the raw text, before anything parses it.
  if (kind == "oversized") {
    request.responder.reject(body_too_large_text(command));
    return;
  }
  QByteArray raw = data.toUtf8();
  std::string_view raw_view(raw.constData(), static_cast<std::size_t>(raw.size()));
  bool is_bytes = kind == "bytes";
  // For a bytes body only its length is checked. A JSON body's text is also handed over for
  // inspection.
  if (auto refusal = call_body_refusal(command, raw_view.size(),
                                       is_bytes ? std::nullopt : std::optional(raw_view))) {
    request.responder.reject(*refusal);
    return;
  }
  if (is_bytes) {
    request.body.is_bytes = true;
    request.body.bytes = QByteArray::fromBase64(raw).toStdString();
  } else {
    // Parsing runs with exceptions off. Text that is not JSON becomes null, so handlers see it the
    // same way as a call with no arguments.
    request.body.json = json::parse(raw_view, nullptr, false);
    if (request.body.json.is_discarded()) request.body.json = nullptr;
  }
  // Releases the UTF-8 copy before the handler runs, since the body has already been decoded into
  // the request.
  raw.clear();
  route_call(std::move(request), bridge, window);
}

void App::route_call(InvokeRequest request, Bridge& bridge, Window& window) {
  const std::string command = request.command;
  // A local copy of the command and the responder, so the not-found answer can still be sent after
  // `request` has been moved into the application's handler.
  Responder responder = request.responder;
  bool handled = false;
  // Commands have the form "plugin:NAME|SUB", and 7 is the length of "plugin:".
  // "plugin:window|title" gives plugin "window" and sub "title". "plugin:app" has no bar, so its
  // sub is empty.
  if (command.rfind("plugin:", 0) == 0) {
    auto bar = command.find('|', 7);
    std::string plugin_name = bar == std::string::npos ? command.substr(7) : command.substr(7, bar - 7);
    std::string sub = bar == std::string::npos ? std::string() : command.substr(bar + 1);
    handled = handle_core(plugin_name, sub, request, bridge, window);
    if (!handled) {
      // Core plugins are asked first. Only if they decline is the first registered plugin with
      // that name tried; any later plugin with the same name is never consulted.
      for (const auto& p : reg_.plugins)
        if (p->name() == plugin_name) {
          handled = p->handle(*this, sub, request);
          break;
        }
    }
  } else if (reg_.invoke_handler) {
    // Commands without the plugin prefix go only to the application's handler. With none
    // registered, they end as not found.
    handled = reg_.invoke_handler(*this, std::move(request));
  }
  if (!handled) responder.reject(not_found_text(command));
}

// Returns true once it has answered, by resolving or rejecting, and false to let the registered
// plugins try. The helper lambdas all act on `request` by reference.
bool App::handle_core(const std::string& plugin, const std::string& command,
                      InvokeRequest& request, Bridge& bridge, Window& window) {
  const json& args = request.body.json;
  // Yields a value only when the arguments are an object holding that key as a string. A missing
  // key or any other type gives nullopt.
  auto str = [&](const char* key) -> std::optional<std::string> {
    if (args.is_object() && args.contains(key) && args[key].is_string())
      return args[key].get<std::string>();
    return std::nullopt;
  };
  auto resolve = [&](const json& value) { request.responder.resolve_json(value.dump()); };
  auto reject = [&](const std::string& text) { request.responder.reject(text); };
  auto cmd_name = [&] { return command; };

  if (plugin == "event") {
    if (command == "listen") {
      auto event = str("event");
      if (!event || !valid_event_name(*event)) {
        reject(args_error("event", cmd_name(), "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
        return true;
      }
      if (!args.is_object() || !args.contains("handler") || !args["handler"].is_number()) {
        reject(args_error("handler", cmd_name(), "command listen missing required key handler"));
        return true;
      }
      // The listener limit applies per document, through the bridge's count, which a new document
      // restarts.
      if (bridge.listeners() >= kMaxListeners) {
        reject(too_many_listeners_text(request.command));
        return true;
      }
      Listener l;
      // The counter spans the whole application, so a listener id is unique across all windows and
      // documents.
      l.id = next_event_id_++;
      l.event = *event;
      l.window_label = window.label();
      // A target whose label is not a string is ignored rather than refused, and the listener then
      // hears emits aimed at any label.
      if (args.contains("target") && args["target"].is_object() && args["target"].contains("label") &&
          args["target"]["label"].is_string())
        l.target_label = args["target"]["label"].get<std::string>();
      l.bridge = &bridge;
      // Records the committed document, so that deliveries can pass over listeners left behind by
      // a replaced document.
      l.document = bridge.document();
      l.handler = args["handler"].get<double>();
      listeners_.push_back(l);
      bridge.listener_added();
      resolve(l.id);
      return true;
    }
    if (command == "unlisten") {
      if (!args.is_object() || !args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
        reject(args_error("eventId", cmd_name(), "command unlisten missing required key eventId"));
        return true;
      }
      auto id = args["eventId"].get<std::uint64_t>();
      for (auto l = listeners_.begin(); l != listeners_.end(); ++l)
        if (l->id == id && l->bridge.data() == &bridge) {
          if (l->document == bridge.document()) bridge.listener_removed();
          listeners_.erase(l);
          break;
        }
      // An unknown id, or one owned by another bridge, still resolves to null rather than an
      // error.
      resolve(nullptr);
      return true;
    }
    if (command == "emit" || command == "emit_to") {
      auto event = str("event");
      if (!event || !valid_event_name(*event)) {
        reject(args_error("event", cmd_name(), "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
        return true;
      }
      // A missing payload, or arguments that are not an object, send null.
      json payload = args.is_object() && args.contains("payload") ? args["payload"] : json(nullptr);
      if (command == "emit") {
        deliver(nullptr, *event, payload);
      } else {
        std::optional<std::string> target;
        // The target may be a plain label string or an object with a string `label`. Anything else
        // leaves it empty and is refused below.
        if (args.contains("target")) {
          const json& t = args["target"];
          if (t.is_string()) target = t.get<std::string>();
          else if (t.is_object() && t.contains("label") && t["label"].is_string())
            target = t["label"].get<std::string>();
        }
        if (!target) {
          reject(args_error("target", cmd_name(), "command emit_to missing required key target"));
          return true;
        }
        // Passes the address of the label held in the optional, which stays valid for the duration
        // of the call.
        deliver(&*target, *event, payload);
      }
      resolve(nullptr);
      return true;
    }
    return false;
  }

  if (plugin == "app") {
    // Each branch uses the comma operator to resolve and then return true in one statement.
    if (command == "name") return resolve(package_info().name), true;
    if (command == "version") return resolve(package_info().version.to_string()), true;
    if (command == "identifier") return resolve(config().identifier), true;
    if (command == "framework_version") return resolve(kFrameworkVersion), true;
    if (command == "bundle_type") return resolve(nullptr), true;
    // No application-level events exist on this desktop: listeners are accepted and never called.
    if (command == "register_listener" || command == "remove_listener") return resolve(nullptr), true;
    return false;
  }

  if (plugin == "webview") {
    // Read-only: every window holds one web view with the window's label. Pages cannot create
    // windows or open developer tools.
    if (command == "get_all_webviews") {
      json list = json::array();
      for (const auto& w : windows_) list.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
      return resolve(list), true;
    }
    // Any other webview command returns false, so a registered plugin named "webview" may still
    // answer it.
    if (command != "webview_size" && command != "webview_position") return false;
    Window* w = &window;
    // A `label` argument selects another window. An unknown label is rejected rather than falling
    // back to the calling window.
    if (auto label = str("label")) {
      w = this->window(*label);
      if (!w) return reject("webview not found"), true;
    }
    QWidget* view = w->view();
    qreal scale = view->devicePixelRatioF();
    if (command == "webview_size") return resolve(size_json(view->size(), scale)), true;
    // The view's offset inside its window's top-level widget, in device pixels.
    return resolve(point_json(view->mapTo(w->widget(), QPoint(0, 0)), scale)), true;
  }

  if (plugin == "window") {
    if (command == "get_all_windows") {
      json labels = json::array();
      for (const auto& w : windows_) labels.push_back(w->label());
      return resolve(labels), true;
    }
    if (command == "available_monitors") {
      json list = json::array();
      for (QScreen* s : QGuiApplication::screens()) list.push_back(monitor_json(s));
      return resolve(list), true;
    }
    if (command == "primary_monitor") return resolve(monitor_json(QGuiApplication::primaryScreen())), true;
    // The cursor position is reported unscaled, unlike every other point here.
    if (command == "cursor_position") return resolve(point_json(QCursor::pos(), 1.0)), true;
    if (command == "monitor_from_point") {
      // A missing or non-numeric coordinate counts as 0, and int() truncates toward zero: 10.9
      // becomes 10. A point on no screen gives null.
      double x = args.is_object() && args.contains("x") && args["x"].is_number() ? args["x"].get<double>() : 0;
      double y = args.is_object() && args.contains("y") && args["y"].is_number() ? args["y"].get<double>() : 0;
      return resolve(monitor_json(QGuiApplication::screenAt(QPoint(int(x), int(y))))), true;
    }
    // Every name listed here has a branch below. A name outside the list returns false before any
    // label lookup happens.
    static const char* const kWindowQueries[] = {
        "current_monitor", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "outer_position", "outer_size", "scale_factor", "theme",
        "title"};
    bool known = false;
    for (const char* q : kWindowQueries) known = known || command == q;
    if (!known) return false;
    Window* w = &window;
    if (auto label = str("label")) {
      w = this->window(*label);
      if (!w) return reject("window not found"), true;
    }
    QWidget* host = w->widget();
    qreal scale = host->devicePixelRatioF();
    if (command == "current_monitor") return resolve(monitor_json(host->screen())), true;
    // Inner position is the client area's global origin. The outer values come from the frame
    // geometry, which includes the window system's frame.
    if (command == "inner_position") return resolve(point_json(host->mapToGlobal(QPoint(0, 0)), scale)), true;
    if (command == "inner_size") return resolve(size_json(host->size(), scale)), true;
    if (command == "outer_position") return resolve(point_json(host->frameGeometry().topLeft(), scale)), true;
    if (command == "outer_size") return resolve(size_json(host->frameGeometry().size(), scale)), true;
    if (command == "scale_factor") return resolve(scale), true;
    if (command == "title") return resolve(host->windowTitle().toStdString()), true;
    // The theme is inferred from the window background's lightness on a 0–255 scale: 40 gives
    // "dark", 200 gives "light".
    if (command == "theme")
      return resolve(host->palette().color(QPalette::Window).lightness() < 128 ? "dark" : "light"), true;
    if (command == "is_focused") return resolve(w->is_focused()), true;
    if (command == "is_visible") return resolve(w->is_visible()), true;
    if (command == "is_minimized") return resolve(w->is_minimized()), true;
    if (command == "is_maximized") return resolve(w->is_maximized()), true;
    if (command == "is_fullscreen") return resolve(host->isFullScreen()), true;
    if (command == "is_enabled") return resolve(host->isEnabled()), true;
    if (command == "is_decorated") return resolve(!(host->windowFlags() & Qt::FramelessWindowHint)), true;
    if (command == "is_always_on_top") return resolve(bool(host->windowFlags() & Qt::WindowStaysOnTopHint)), true;
    // A window whose minimum and maximum sizes are equal counts as fixed, and so reports neither
    // resizable nor maximizable.
    bool resizable = host->minimumSize() != host->maximumSize();
    if (command == "is_resizable" || command == "is_maximizable") return resolve(resizable), true;
    // These answer true whatever the window's flags are.
    if (command == "is_minimizable" || command == "is_closable") return resolve(true), true;
    if (command == "internal_toggle_maximize") {
      // A fixed-size window is left as it is, but the call still resolves with null.
      if (resizable) host->isMaximized() ? host->showNormal() : host->showMaximized();
      return resolve(nullptr), true;
    }
    return false;
  }
  return false;
}

}  // namespace tavrix
