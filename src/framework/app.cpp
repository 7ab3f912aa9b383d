#include "framework/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <QApplication>
#include <QBuffer>
#include <QCursor>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLoggingCategory>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <QWindow>

#include "base/runtime.h"
#include "framework/browser_args.h"
#include "framework/internal.h"
#include "framework/page_scripts.h"
#include "framework/window.h"
#include "platform/held_start.h"
#include "platform/paths.h"

namespace tavrix {

Q_LOGGING_CATEGORY(lcPageCalls, "tavrix.calls", QtInfoMsg)

// ---------------------------------------------------------------- posting to the event loop

// ---------------------------------------------------------------- responder

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
}

void Responder::resolve_json(std::string json_text) const {
  if (!shared_ || shared_->done.exchange(true)) return;
  shared_->sink(true, std::move(json_text));
}

void Responder::reject(std::string message) const {
  if (!shared_ || shared_->done.exchange(true)) return;
  shared_->sink(false, std::move(message));
}

bool Responder::answered() const { return shared_ && shared_->done.load(); }

// ---------------------------------------------------------------- local origin

void register_local_scheme() {
  QWebEngineUrlScheme scheme(kLocalScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void LocalSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(kLocalHost) || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const std::string path = url.path(QUrl::FullyDecoded).toStdString();
  auto page = pages_.serve(path);
  if (!page) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QByteArray mime = "text/html";
  if (path.ends_with(".js")) mime = "text/javascript";
  else if (path.ends_with(".css")) mime = "text/css";
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromStdString(*page));
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime, buffer);
}

QIcon default_window_icon(const AppContext& context) {
  const auto& icon = context.default_window_icon;
  if (!icon.rgba || icon.size < std::size_t(icon.width) * icon.height * 4) return QIcon();
  QImage image(icon.rgba, static_cast<int>(icon.width), static_cast<int>(icon.height),
               static_cast<int>(icon.width * 4), QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(image.copy()));
}

// ---------------------------------------------------------------- bridge

void Bridge::invoke(const QString& document, const QString& id, const QString& command,
                    const QString& kind, const QString& data) {
  app_.handle_invoke(*this, window_, document.toStdString(), id.toStdString(),
                     command.toStdString(), kind.toStdString(), data);
}

QVariantMap Bridge::hello(const QString& url) {
  document_ = app_.next_document_id();
  document_url_ = url.toStdString();
  qCDebug(lcPageCalls) << "document" << QString::fromStdString(document_) << "said hello from" << url;
  app_.drop_listeners(*this, document_);
  drop_upload();
  listeners_ = 0;
  in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
  admitted_ = admitted_now();
  return {{QStringLiteral("document"), QString::fromStdString(document_)},
          {QStringLiteral("admitted"), admitted_}};
}

bool Bridge::admitted_now() const { return app_.document_admitted(window_, document_url_); }

void Bridge::recheck_admission() {
  if (document_.empty()) return;
  const bool admitted = admitted_now();
  if (admitted == admitted_) return;
  admitted_ = admitted;
  emit admission(QString::fromStdString(document_), admitted);
}

// ---------------------------------------------------------------- builder

AppBuilder::AppBuilder() = default;
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  reg_.plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  reg_.invoke_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  reg_.setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  reg_.window_event_handlers.push_back(std::move(handler));
  return *this;
}
AppBuilder& AppBuilder::on_page_load(PageLoadHandler handler) {
  reg_.page_load = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::document_scripts(DocumentScriptsFn fn) {
  reg_.document_scripts = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::server_address(ServerAddressFn fn) {
  reg_.server_address = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::opengl_renderer(platform::OpenGlRendererQuery query) {
  renderer_query_.emplace(std::move(query));
  return *this;
}

namespace {

// A fatal error of Qt itself (no display, no web-view runtime) ends the start like every other
// failure to build the application: one line on standard error and exit code 101.
QtMessageHandler previous_message_handler = nullptr;
void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    std::cerr << "error while running the application: " << message.toStdString() << std::endl;
    std::_Exit(101);
  }
  if (previous_message_handler) previous_message_handler(type, context, message);
}

// Qt keeps pointers into argv for the whole run.
struct QtArguments {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  int argc = 0;
};

constexpr const char* kQtGlIntegration = "QT_XCB_GL_INTEGRATION";
// How long a slow driver may take to name itself before the start goes on in software.
constexpr std::chrono::milliseconds kRendererAnswerLimit{3000};

struct Rendering {
  bool gpu = false;
  // QT_XCB_GL_INTEGRATION was set for the Qt application's start only.
  bool qt_opengl_switched_off = false;
};

// Where the only OpenGL is a software rasteriser, the web views' scene graph is drawn by Qt
// Quick's software renderer, and Qt loads no OpenGL driver at all: the emulated OpenGL
// would cost the LLVM rasteriser's memory and start-up time and draw no faster. With a GPU the
// scene graph stays on OpenGL, with the contexts shared as the web engine needs for its GPU
// compositing. Runs before the Qt application exists.
Rendering choose_rendering(std::optional<platform::OpenGlRendererQuery>& query) {
  std::optional<std::string> renderer;
  if (query) renderer = query->answer(kRendererAnswerLimit);
  Rendering r;
  r.gpu = renderer && !platform::is_software_rasteriser(*renderer);
  std::cerr << "rendering: " << (r.gpu ? "OpenGL" : "software") << " ("
            << (renderer ? "OpenGL renderer: " + *renderer : std::string("no OpenGL renderer answered"))
            << ")" << std::endl;
  if (r.gpu) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return r;
  }
  // The web engine asks for shared contexts when its library loads; drawing in software needs none.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, false);
  // Qt's X11 platform would otherwise load the OpenGL driver while it starts, whether or not
  // anything draws with it. Set only for the Qt application's start: the programs the client
  // starts get its environment as it was.
  if (!qEnvironmentVariableIsSet(kQtGlIntegration)) {
    qputenv(kQtGlIntegration, "none");
    r.qt_opengl_switched_off = true;
  }
  return r;
}

// The channel script refuses some calls itself, with the very texts the native side gives: each
// text is handed over as the parts around the command's name.
std::string channel_refusal_settings() {
  constexpr std::string_view mark = "\x01";
  auto around_name = [&](const std::string& text) {
    auto at = text.find(mark);
    return nlohmann::json::array({text.substr(0, at), text.substr(at + mark.size())});
  };
  nlohmann::json texts = {{"notAllowed", around_name(not_allowed_text(mark))},
                          {"tooManyCalls", around_name(too_many_calls_text(mark))}};
  return "var TAVRIX_MAX_CALLS_IN_FLIGHT=" + std::to_string(kMaxCallsInFlight) +
         ";\nvar TAVRIX_REFUSALS=" + texts.dump() + ";\n";
}

std::string read_qt_resource(const char* path) {
  QFile file(QString::fromLatin1(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

}  // namespace

Result<std::unique_ptr<App>> AppBuilder::build(AppContext context, int argc, char** argv) {
  std::unique_ptr<App> app(new App());
  app->context_ = std::move(context);
  for (int i = 0; i < argc; ++i) app->arguments_.emplace_back(argv[i]);

  // Browser arguments are switches of the whole web-view runtime.
  static QtArguments qt_args;
  qt_args.storage = {argc > 0 ? argv[0] : "tavrix_desktop"};
  const Rendering rendering = choose_rendering(renderer_query_);
  std::vector<std::string> engine_args = web_engine_switches(app->context_.config);
  qt_args.storage.push_back("--webEngineArgs");
  qt_args.storage.insert(qt_args.storage.end(), engine_args.begin(), engine_args.end());
  for (auto& s : qt_args.storage) qt_args.pointers.push_back(s.data());
  qt_args.pointers.push_back(nullptr);
  qt_args.argc = static_cast<int>(qt_args.storage.size());

  previous_message_handler = qInstallMessageHandler(message_handler);
  register_local_scheme();
  // The web engine's start-up report is not ours to print.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  QCoreApplication::setApplicationName(QString::fromStdString(app->context_.config.product_name));
  QCoreApplication::setApplicationVersion(QString::fromStdString(app->context_.config.version));
  QGuiApplication::setDesktopFileName(QString::fromStdString(app->context_.config.identifier));
  app->qt_ = std::make_unique<QApplication>(qt_args.argc, qt_args.pointers.data());
  if (rendering.qt_opengl_switched_off) qunsetenv(kQtGlIntegration);
  // Not before: the web engine sets every graphics API but the GPU ones back to OpenGL while the
  // application starts. No scene graph exists yet, so the windows get this one.
  if (!rendering.gpu) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  if (!app->qt_) return make_error("the event loop could not be created");
  QApplication::setQuitOnLastWindowClosed(false);
  app->loop_thread_ = std::this_thread::get_id();
  app->poster_ = std::make_shared<App::Poster>();
  app->poster_->target = app->qt_.get();

  app->reg_ = std::move(reg_);

  std::string channel_js = read_qt_resource(":/qtwebchannel/qwebchannel.js");
  if (channel_js.empty()) return make_error("the web channel script is missing");
  app->channel_script_ = "(function(){var TAVRIX_MAX_BODY=" + std::to_string(kMaxCallBodyBytes) +
                         ",TAVRIX_PIECE_UNITS=" + std::to_string(kCallPieceUnits) + ";\n" +
                         channel_refusal_settings() + page_api_tasks_script() + channel_js + "\n" +
                         page_api_channel_script() + "\n})();";
  app->page_api_ = "(function(){\n" + page_api_tasks_script() + page_api_core_script() + "\n})();";
  if (app->context_.config.with_global_page_api) {
    for (const auto& p : app->reg_.plugins)
      for (const auto& s : p->page_scripts()) app->page_api_ += "\n" + s;
  }

  for (const auto& p : app->reg_.plugins) {
    auto r = p->setup(*app);
    if (!r) return make_error("plugin " + p->name() + ": " + r.error());
    if (app->handed_over_) break;
  }
  return app;
}

// ---------------------------------------------------------------- app

App::App() = default;

App::~App() {
  if (poster_) poster_->close();
  tray_.reset();
  windows_.clear();
  profiles_.clear();
}

bool App::on_event_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

void App::post(std::function<void()> fn) {
  if (poster_) poster_->post(std::move(fn));
}

void App::exit(int code) {
  post([code] { QCoreApplication::exit(code); });
}

std::string App::page_api_script() const { return page_api_; }
std::string App::channel_script() const { return channel_script_; }

static void fatal(const std::string& text) {
  std::cerr << text << std::endl;
  std::fflush(stderr);
  std::_Exit(101);
}

// ---------------------------------------------------------------- ending on a signal

namespace {

// The handler may only do what is safe inside a signal handler: it writes one byte, and the event
// loop, watching the other end, quits. The pipe lives as long as the process: a signal may come
// at any moment until the very end.
int quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // Non-blocking: while quitting, further signals fill the pipe at most and are dropped.
  [[maybe_unused]] const ssize_t written = ::write(quit_pipe[1], &byte, 1);
  errno = saved;
}

// Whether a signal was ignored when the process started. Read before main runs, ahead of
// anything the process does to its own dispositions: an ignored SIGHUP or SIGINT is the choice of
// whoever started the client (nohup, a shell's `trap ''`, a job started in the background).
bool ignored_at_start(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}
const bool sighup_ignored_at_start = ignored_at_start(SIGHUP);
const bool sigint_ignored_at_start = ignored_at_start(SIGINT);

// SIGTERM (a session ending, a service manager), SIGINT and SIGHUP end the client the way the
// tray's quit item does, with exit code 0; SIGINT and SIGHUP only when they were not ignored at
// start, which stays so. Until the event loop runs they are only noted.
void quit_on_signals(QObject* owner) {
  if (quit_pipe[0] < 0 && ::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::cerr << "quitting on SIGTERM is unavailable: no pipe (" << std::strerror(errno) << ")" << std::endl;
    return;
  }
  auto* notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
    char bytes[64];
    while (::read(quit_pipe[0], bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  if (!sigint_ignored_at_start) ::sigaction(SIGINT, &action, nullptr);
  if (!sighup_ignored_at_start) ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace

int App::run() {
  if (handed_over_) return 0;
  quit_on_signals(qt_.get());
  QTimer::singleShot(0, qt_.get(), [this] {
    for (const auto& config : context_.config.windows) {
      if (!config.create) continue;
      auto w = open_window(config);
      if (!w) fatal("Failed to setup app: " + w.error());
    }
    if (reg_.setup) {
      auto r = reg_.setup(*this);
      if (!r) fatal("Failed to setup app: " + r.error());
    }
  });
  const int code = qt_->exec();
  leave(code);
  return code;
}

// How long quitting waits for the tasks it asked to stop.
constexpr std::chrono::seconds kQuitGrace{3};

void App::leave(int code) {
  quitting_ = true;
  stop_downloads();
  for (const auto& p : reg_.plugins) p->on_exit(*this);
  // Nothing of the client stays on screen while its tasks stop.
  tray_.reset();
  for (const auto& w : windows_) w->hide();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  Runtime* runtime = state<Runtime>();
  if (!runtime || runtime->stop_within(kQuitGrace)) return;
  std::cerr << "quitting while tasks are still running: they did not stop within "
            << kQuitGrace.count() << " s" << std::endl;
  std::fflush(nullptr);
  std::_Exit(code);
}

QWebEngineProfile* App::profile_for(const WindowConfig& config) {
  std::string key;
  if (config.data_directory) {
    std::optional<std::string> local;
    if (auto dir = platform::local_app_data_dir()) local = dir->string();
    key = resolve_profile_folder(config.label, *config.data_directory, local);
  }
  auto it = profiles_.find(key);
  // The default profile belongs to Qt; its entry holds no object of ours.
  if (it != profiles_.end()) return it->second ? it->second.get() : QWebEngineProfile::defaultProfile();
  QWebEngineProfile* profile = nullptr;
  std::unique_ptr<QWebEngineProfile> owned;
  if (key.empty()) {
    profile = QWebEngineProfile::defaultProfile();  // off the record
  } else {
    owned = std::make_unique<QWebEngineProfile>(QString::fromStdString(*config.data_directory));
    owned->setPersistentStoragePath(QString::fromStdString(key));
    owned->setCachePath(QString::fromStdString(key + "/cache"));
    owned->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
    profile = owned.get();
  }
  profile->installUrlSchemeHandler(QByteArray(kLocalScheme),
                                   new LocalSchemeHandler(context_.pages, profile));
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, qt_.get(),
                   [this](QWebEngineDownloadRequest* request) { download_requested(request); });
  if (!owned) {
    profiles_.emplace(key, std::unique_ptr<QWebEngineProfile>());
    return profile;
  }
  profiles_.emplace(key, std::move(owned));
  return profile;
}

namespace {

// Centres a top-level window on the screen's work area by its frame. The window manager adds the
// frame only once it manages the window, so the window is first placed by its own size and then,
// once it is framed, moved so that the frame sits in the middle. A display without a window
// manager frames nothing: the window's first place stays.
class FrameCentring : public QObject {
 public:
  explicit FrameCentring(QWindow* window) : QObject(window), window_(window) { window->installEventFilter(this); }

  // Places the window by its own size, for a display that never frames it.
  static void place_by_size(QWidget& host, const QRect& area) {
    QRect inner(QPoint(), host.size());
    inner.moveCenter(area.center());
    host.move(inner.topLeft());
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Expose && event->type() != QEvent::Move) return false;
    // The manager reparents the window into its frame before it maps it, so by the window's first
    // exposure its frame, if it has one, is known.
    const QMargins frame = window_->frameMargins();
    if (!frame.isNull() && window_->screen()) {
      QRect outer(QPoint(), window_->size().grownBy(frame));
      outer.moveCenter(window_->screen()->availableGeometry().center());
      window_->setFramePosition(outer.topLeft());
      done();
    } else if (event->type() == QEvent::Expose && window_->isExposed()) {
      done();
    }
    return false;
  }

 private:
  void done() {
    window_->removeEventFilter(this);
    deleteLater();
  }

  QWindow* window_;
};

}  // namespace

Result<Window*> App::open_window(const WindowConfig& config) {
  if (config.label.empty()) return make_error("a window needs a label");
  if (window(config.label)) return make_error("a window with label `" + config.label + "` already exists");
  QWebEngineProfile* profile = profile_for(config);
  if (!profile) return make_error("the web-view profile could not be created");
  auto w = std::make_unique<Window>(*this, config, profile);
  Window* raw = w.get();
  windows_.push_back(std::move(w));

  std::string url = config.url.empty() ? "index.html" : config.url;
  if (url.find("://") == std::string::npos && url.rfind("data:", 0) != 0 &&
      url.rfind("about:", 0) != 0) {
    if (url.front() != '/') url.insert(url.begin(), '/');
    url = std::string(kLocalOrigin) + url;
  }
  raw->navigate(url, url.rfind("data:", 0) == 0);
  if (config.center) {
    if (auto* screen = QGuiApplication::primaryScreen()) {
      QWidget* host = raw->widget();
      FrameCentring::place_by_size(*host, screen->availableGeometry());
      host->winId();
      if (QWindow* handle = host->windowHandle()) new FrameCentring(handle);
    }
  }
  if (config.visible) raw->show();
  if (config.focus) raw->set_focus();
  return raw;
}

Result<Window*> App::create_window(const WindowConfig& config) { return open_window(config); }

Window* App::window(std::string_view label) const {
  for (const auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

std::vector<Window*> App::windows() const {
  std::vector<Window*> out;
  for (const auto& w : windows_) out.push_back(w.get());
  return out;
}

Result<void> App::run_on_webview(const std::string& label, std::function<void(Window&)> fn) {
  if (on_event_loop_thread()) {
    Window* w = window(label);
    if (!w) return make_error("window not found");
    fn(*w);
    return ok_result();
  }
  post([this, label, fn = std::move(fn)] {
    if (Window* w = window(label)) fn(*w);
  });
  return ok_result();
}

void App::window_event(Window& window, WindowEvent& event) {
  for (auto& h : reg_.window_event_handlers) h(window, event);
}

void App::window_closed(Window& window) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() != &window) continue;
    std::shared_ptr<Window> closing(std::move(*it));
    windows_.erase(it);
    std::erase_if(listeners_, [&](const Listener& l) { return l.window_label == closing->label(); });
    WindowEvent destroyed{WindowEvent::Kind::Destroyed};
    window_event(*closing, destroyed);
    // The widget is inside its own close event: delete it once that has returned.
    QTimer::singleShot(0, qt_.get(), [closing] {});
    return;
  }
}

void App::page_loaded(Window& window, const PageLoadEvent& event) {
  if (reg_.page_load) reg_.page_load(window, event);
}

std::vector<std::string> App::document_scripts(const std::string& label) const {
  return reg_.document_scripts ? reg_.document_scripts(label) : std::vector<std::string>{};
}

bool App::document_admitted(const Window& window, const std::string& page_url) const {
  CallSite site{{}, window.label(), window.label(), page_url, page_kind(window, page_url)};
  return page_admitted(site, reg_.server_address);
}

void App::server_address_changed() {
  auto recheck = [this] {
    for (const auto& w : windows_) w->bridge().recheck_admission();
  };
  if (on_event_loop_thread()) recheck();
  else post(std::move(recheck));
}

PageKind App::page_kind(const Window& window, const std::string& page_url) const {
  QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(page_url));
  if (url.scheme() == QLatin1String(kLocalScheme) && url.host() == QLatin1String(kLocalHost))
    return PageKind::Local;
  return window.shows_own_generated_page(url) ? PageKind::Generated : PageKind::Remote;
}

std::optional<std::string> App::admission_refusal(const Window& window,
                                                  std::string_view command) const {
  const std::string page_url = window.committed_url();
  CallSite site{command, window.label(), window.label(), page_url, page_kind(window, page_url)};
  return check_access(context_.access, site, reg_.server_address);
}

// ---------------------------------------------------------------- events

void App::drop_listeners(const Bridge& bridge, const std::string& keep_document) {
  // In one pass: erasing one by one costs the square of the count.
  std::erase_if(listeners_, [&](const Listener& l) {
    return !l.bridge || (l.bridge.data() == &bridge && l.document != keep_document);
  });
}

void App::deliver(const std::string* window_label, const std::string& event,
                  const nlohmann::ordered_json& payload) {
  // The event's text is made once, and each document gets it once with the list of its
  // listeners that hear it: its page API hands it to each of them. A payload written out and
  // sent once per listener held the event loop for as many copies as the page had listeners.
  struct Hearing {
    Bridge* bridge;
    nlohmann::json listeners;  // [[handler, listener id], ...]
  };
  std::vector<Hearing> hearings;
  for (const auto& l : listeners_) {
    // Only the document that listened hears the event.
    if (l.event != event || !l.bridge || l.bridge->document() != l.document) continue;
    if (window_label) {
      if (l.window_label != *window_label && (!l.target_label || *l.target_label != *window_label))
        continue;
    } else if (l.target_label) {
      continue;
    }
    // A bridge's listeners that hear anything are all of its committed document.
    auto at = std::find_if(hearings.begin(), hearings.end(),
                           [&](const Hearing& h) { return h.bridge == l.bridge.data(); });
    if (at == hearings.end())
      at = hearings.insert(hearings.end(), Hearing{l.bridge.data(), nlohmann::json::array()});
    at->listeners.push_back(nlohmann::json::array({l.handler, l.id}));
  }
  if (hearings.empty()) return;
  const QString text =
      QString::fromStdString(nlohmann::ordered_json{{"event", event}, {"payload", payload}}.dump());
  for (const auto& h : hearings)
    emit h.bridge->delivered(QString::fromStdString(h.bridge->document()),
                             QString::fromStdString(h.listeners.dump()), text);
}

void App::emit_event(const std::string& event, const nlohmann::ordered_json& payload) {
  if (on_event_loop_thread()) {
    deliver(nullptr, event, payload);
    return;
  }
  post([this, event, payload] { deliver(nullptr, event, payload); });
}

void App::emit_event_to(const std::string& window_label, const std::string& event,
                  const nlohmann::ordered_json& payload) {
  if (on_event_loop_thread()) {
    deliver(&window_label, event, payload);
    return;
  }
  post([this, window_label, event, payload] { deliver(&window_label, event, payload); });
}

// ---------------------------------------------------------------- tray

namespace {
class Tray : public QObject {
 public:
  Tray(App& app, const TrayConfig& config, const QIcon& icon) {
    menu_ = std::make_unique<QMenu>();
    for (const auto& item : config.menu) {
      QAction* action = menu_->addAction(QString::fromStdString(item.text));
      action->setEnabled(item.enabled);
      auto on_menu = config.on_menu_event;
      std::string id = item.id;
      QObject::connect(action, &QAction::triggered, this, [&app, on_menu, id] {
        if (on_menu) on_menu(app, id);
      });
    }
    icon_ = std::make_unique<QSystemTrayIcon>(icon);
    icon_->setToolTip(QString::fromStdString(config.tooltip));
    icon_->setContextMenu(menu_.get());
    auto on_icon = config.on_icon_event;
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this,
                     [&app, on_icon](QSystemTrayIcon::ActivationReason reason) {
                       if (!on_icon) return;
                       TrayIconEvent e;
                       switch (reason) {
                         case QSystemTrayIcon::Trigger:
                           e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left,
                                TrayIconEvent::ButtonState::Up};
                           break;
                         case QSystemTrayIcon::DoubleClick:
                           e = {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left,
                                TrayIconEvent::ButtonState::Up};
                           break;
                         case QSystemTrayIcon::MiddleClick:
                           e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle,
                                TrayIconEvent::ButtonState::Up};
                           break;
                         case QSystemTrayIcon::Context:
                           e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right,
                                TrayIconEvent::ButtonState::Up};
                           break;
                         default:
                           return;
                       }
                       on_icon(app, e);
                     });
    icon_->show();
  }

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};
}  // namespace

Result<void> App::run_after_exit(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard lock(after_exit_mutex_);
  if (after_exit_) return make_error("another program already waits for the client to end");
  auto held = platform::HeldStart::start(program, args);
  if (!held) return make_error(held.error());
  after_exit_ = std::move(*held);
  return ok_result();
}

Result<void> App::create_tray(const TrayConfig& config) {
  QIcon icon = config.with_default_window_icon ? default_window_icon(context_) : QIcon();
  tray_ = std::make_unique<Tray>(*this, config, icon);
  return ok_result();
}

}  // namespace tavrix
