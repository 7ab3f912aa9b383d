#include "framework/window.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <QApplication>
#include <QChildEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineHistory>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <QWindow>

#include "base/url.h"
#include "framework/app.h"
#include "framework/internal.h"
#include "framework/link_address.h"
#include "framework/permissions.h"
#include "framework/provenance.h"

namespace tavrix {

namespace {
bool is_user_input(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::TouchBegin:
      return true;
    default:
      return false;
  }
}
}  // namespace

// The engine puts the widget that takes the view's input (its focus proxy) into the view when it
// creates a renderer's view, and again after a renderer is replaced; every child is watched and
// input counts only where it reached the focus proxy or the view's own context menu.
// A key held down repeats its press many times a second: only its first press is one.
bool InputWatch::repeats_key(const QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  const auto* key = static_cast<const QKeyEvent*>(event);
  if (key->isAutoRepeat()) return true;
  if (event->type() == QEvent::KeyRelease) {
    released_key_ = key->key();
    released_at_ = key->timestamp();
    return false;
  }
  return key->key() == released_key_ && key->timestamp() == released_at_;
}

bool InputWatch::eventFilter(QObject* watched, QEvent* event) {
  if (event->spontaneous() && repeats_key(event)) return false;
  if (event->type() == QEvent::ChildAdded && watched == view_) {
    QObject* child = static_cast<QChildEvent*>(event)->child();
    if (child->isWidgetType()) child->installEventFilter(this);
  } else if (is_user_input(event->type()) && event->spontaneous() &&
             (watched == view_->focusProxy() || qobject_cast<QMenu*>(watched))) {
    // The view's context menu is its child: picking "Reload" or "Back" there is input on the
    // window as much as F5 or Alt+Left is.
    window_.provenance().pressed(watched == view_->focusProxy());
  } else if (event->type() == QEvent::Wheel && no_zoom_gestures_ &&
             (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier)) {
    // The engine zooms the whole view by a tenth for each Ctrl + wheel notch that the page does
    // not take itself, and has no setting against it: such a wheel never reaches the engine.
    return true;
  }
  return false;
}

QIcon default_window_icon(const AppContext& context);

void RequestWatch::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const bool main_frame = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
  if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeSubFrame && window_.app().on_event_loop_thread())
    window_.provenance().frame_request(info.requestUrl(), info.initiator());
  if (window_.request_leaving(info.requestUrl(), info.initiator(), main_frame)) info.block(true);
}

bool engine_loads_scheme(const QString& scheme) {
  static const QStringList own = {"http",  "https",  "ws",          "wss",    "file",
                                  "data",  "blob",   "filesystem",  "about",  "javascript",
                                  "qrc",   "chrome", "chrome-error", "devtools", "view-source"};
  return own.contains(scheme) || !QWebEngineUrlScheme::schemeByName(scheme.toUtf8()).name().isEmpty();
}

WebPage::WebPage(QWebEngineProfile* profile, Window& window, QObject* parent)
    : QWebEnginePage(profile, parent), window_(window) {}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  return window_.accept_navigation(url, type, is_main_frame);
}

namespace {

QString dialog_title(const char* kind, const QUrl& page) {
  return QStringLiteral("Javascript %1 - %2").arg(QLatin1String(kind), page.toString());
}

// Qt's own dialogs are modal to the whole application: while one is open the tray's menu would
// not open. These are modal to their window only, so "Выйти" is always at hand, and they go
// with their window should it close meanwhile. The text is shown as it is, never as markup.
QMessageBox* message_box(QWidget* parent, const QString& title, const QString& text,
                         QMessageBox::StandardButtons buttons) {
  auto* box = new QMessageBox(QMessageBox::Information, title, text, buttons, parent);
  box->setTextFormat(Qt::PlainText);
  return box;
}

// The end of a process, as a pidfd that becomes readable once it has ended.
class ProcessEnd {
 public:
  explicit ProcessEnd(qint64 pid) {
    if (pid <= 0) return;
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    ended_ = fd_ < 0 && errno == ESRCH;
  }
  ~ProcessEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessEnd(const ProcessEnd&) = delete;
  ProcessEnd& operator=(const ProcessEnd&) = delete;
  int fd() const { return fd_; }
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  bool ended_ = false;
};

// The engine's JavaScript dialog callbacks want their answer when they return, and while one of
// them waits the engine runs none of its own tasks (its dialog loop is nested in one): it would
// not tell of its page's process ending until the dialog is answered. So the process that runs
// the page is watched here, and its end closes the dialog as dismissed.
int run_page_dialog(QWebEnginePage& page, QPointer<QDialog>& open_dialog, QDialog* dialog) {
  QPointer<QDialog> guarded = dialog;
  ProcessEnd end(page.renderProcessPid());
  if (end.ended()) return QDialog::Rejected;
  std::unique_ptr<QSocketNotifier> watch;
  if (end.fd() >= 0) {
    watch = std::make_unique<QSocketNotifier>(end.fd(), QSocketNotifier::Read);
    QObject::connect(watch.get(), &QSocketNotifier::activated, dialog, &QDialog::reject);
  }
  guarded->setWindowModality(Qt::WindowModal);
  open_dialog = guarded;
  const int answer = guarded->exec();
  return guarded ? answer : QDialog::Rejected;
}

// The engine asks its leave-page question as a confirm with this text.
const QString& leave_page_question() {
  static const QString text = QCoreApplication::translate(
      "QWebEnginePage", "Are you sure you want to leave this page? Changes that you made may not be saved.");
  return text;
}

}  // namespace

bool WebPage::ask(const QString& title, const QString& text, QMessageBox::StandardButtons buttons) {
  QPointer<QMessageBox> box = message_box(window_.view(), title, text, buttons);
  const int answer = run_page_dialog(*this, open_dialog_, box);
  delete box.data();
  return answer == QMessageBox::Ok;
}

void WebPage::close_open_dialog() {
  if (open_dialog_) open_dialog_->reject();
}

void WebPage::javaScriptAlert(const QUrl& frame_origin, const QString& text) {
  if (!window_.shows_dialogs_of(frame_origin)) return;
  ask(dialog_title("Alert", url()), text, QMessageBox::Ok);
}

bool WebPage::javaScriptConfirm(const QUrl& frame_origin, const QString& text) {
  // Refused, a leave-page question lets the page go; a confirm answers no.
  if (!window_.shows_dialogs_of(frame_origin)) return text == leave_page_question();
  return ask(dialog_title("Confirm", url()), text, QMessageBox::Ok | QMessageBox::Cancel);
}

bool WebPage::javaScriptPrompt(const QUrl& frame_origin, const QString& text, const QString& default_value,
                               QString* result) {
  if (!window_.shows_dialogs_of(frame_origin)) return false;  // null for the page
  QPointer<QInputDialog> dialog = new QInputDialog(window_.view());
  dialog->setWindowTitle(dialog_title("Prompt", url()));
  dialog->setLabelText(text);
  dialog->setTextValue(default_value);
  const bool accepted = run_page_dialog(*this, open_dialog_, dialog) == QDialog::Accepted && dialog;
  if (accepted && result) *result = dialog->textValue();
  delete dialog.data();
  return accepted;
}

void WindowHost::closeEvent(QCloseEvent* event) {
  WindowEvent e{WindowEvent::Kind::CloseRequested};
  window_.app().window_event(window_, e);
  if (e.close_prevented) {
    event->ignore();
    return;
  }
  event->accept();
  static_cast<WebPage*>(window_.page())->close_open_dialog();
  window_.app().window_closed(window_);
}

void WindowHost::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) {
    WindowEvent e{isActiveWindow() ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
    window_.app().window_event(window_, e);
  }
}

void WindowHost::activate() {
  raise();
  activateWindow();
  QWindow* handle = windowHandle();
  if (!handle) return;
  handle->requestActivate();
  // Shown again within moments of being hidden, the window is still the application's focus
  // window for Qt (which waits a little for the window system's next focus before it lets go of
  // one), so the window system's focus that follows the showing changes nothing and the widgets
  // would stay inactive: no keyboard focus for the page, and the page counting as unfocused.
  // Qt drops that focus window itself should the window system give the focus elsewhere.
  if (QGuiApplication::focusWindow() == handle && !isActiveWindow()) QApplication::setActiveWindow(this);
}

Window::Window(App& app, const WindowConfig& config, QWebEngineProfile* profile)
    : app_(app),
      label_(config.label),
      profile_(profile),
      host_(std::make_unique<WindowHost>(*this)),
      provenance_(std::make_unique<Provenance>(app, *this)) {
  host_->setAttribute(Qt::WA_QuitOnClose, false);
  host_->setWindowTitle(QString::fromStdString(config.title));
  host_->setWindowIcon(default_window_icon(app.context()));
  host_->resize(static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.min_width && config.min_height)
    host_->setMinimumSize(static_cast<int>(*config.min_width), static_cast<int>(*config.min_height));
  if (config.max_width && config.max_height)
    host_->setMaximumSize(static_cast<int>(*config.max_width), static_cast<int>(*config.max_height));
  if (!config.resizable) host_->setFixedSize(host_->size());

  auto* layout = new QVBoxLayout(host_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(host_.get());
  input_watch_ = new InputWatch(view_, *this, !config.zoom_hotkeys_enabled);
  view_->installEventFilter(input_watch_);
  for (QObject* child : view_->children())
    if (child->isWidgetType()) child->installEventFilter(input_watch_);
  layout->addWidget(view_);
  page_ = new WebPage(profile_, *this, view_);
  view_->setPage(page_);
  view_->setFocusPolicy(Qt::StrongFocus);
  // Dropped files reach the page's own handlers: nothing here intercepts drops.
  // Links of schemes the engine does not load itself (smb:, vscode:, mailto: …) are never handed
  // to the system's handlers by the engine: with every one of them let through to
  // acceptNavigationRequest, the engine asks before it would, and accept_navigation always
  // answers no. The navigation handler learns of each and decides what leaves, through the
  // opener and its scope.
  page_->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);

  if (config.additional_browser_args &&
      config.additional_browser_args->find("no-user-gesture-required") != std::string::npos)
    page_->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);

  bridge_ = std::make_unique<Bridge>(app_, *this);
  auto* channel = new QWebChannel(page_);
  channel->registerObject(QStringLiteral("tavrix"), bridge_.get());
  // The channel lives in a world of the framework's own: a page's scripts cannot reach it.
  page_->setWebChannel(channel, QWebEngineScript::ApplicationWorld);

  QWebEngineScript channel_script;
  channel_script.setName(QStringLiteral("tavrix-channel"));
  channel_script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  channel_script.setWorldId(QWebEngineScript::ApplicationWorld);
  channel_script.setRunsOnSubFrames(false);
  channel_script.setSourceCode(QString::fromStdString(app_.channel_script()));
  add_script(channel_script);

  QWebEngineScript press_watch;
  press_watch.setName(QStringLiteral("tavrix-press-watch"));
  press_watch.setInjectionPoint(QWebEngineScript::DocumentCreation);
  press_watch.setWorldId(QWebEngineScript::ApplicationWorld);
  press_watch.setRunsOnSubFrames(true);
  press_watch.setSourceCode(QString::fromLatin1(kPressWatchScript));
  add_script(press_watch);
  request_watch_ = new RequestWatch(*this, view_);
  page_->setUrlRequestInterceptor(request_watch_);

  QWebEngineScript api;
  api.setName(QStringLiteral("tavrix-page-api"));
  api.setInjectionPoint(QWebEngineScript::DocumentCreation);
  api.setWorldId(QWebEngineScript::MainWorld);
  api.setRunsOnSubFrames(false);
  nlohmann::json label = label_;
  api.setSourceCode(QString::fromStdString("(function(){var TAVRIX_WINDOW_LABEL=" + label.dump() +
                                           ";\n" + app_.page_api_script() + "\n})();"));
  add_script(api);

  // Evaluated once the document is parsed, main frame only: a document that replaced another one
  // while that was still loading gets no load notification of its own.
  int n = 0;
  for (const auto& source : app_.document_scripts(label_)) {
    QWebEngineScript script;
    script.setName(QStringLiteral("tavrix-document-script-%1").arg(n++));
    script.setInjectionPoint(QWebEngineScript::DocumentReady);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(QString::fromStdString(source));
    add_script(script);
  }

  QObject::connect(page_, &QWebEnginePage::loadStarted, host_.get(), [this] {
    restore_missing_scripts();
    app_.page_loaded(*this, PageLoadEvent{PageLoadEvent::Kind::Started, url(), true});
  });
  QObject::connect(page_, &QWebEnginePage::loadFinished, host_.get(), [this](bool ok) {
    restore_missing_scripts();
    app_.page_loaded(*this, PageLoadEvent{PageLoadEvent::Kind::Finished, url(), ok});
  });
  QObject::connect(page_, &QWebEnginePage::featurePermissionRequested, host_.get(),
                   [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                     permission_requested(origin, feature);
                   });
  QObject::connect(page_, &QWebEnginePage::windowCloseRequested, host_.get(),
                   [this] { close(); });
  QObject::connect(page_, &QWebEnginePage::renderProcessTerminated, host_.get(),
                   [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
                     renderer_ended(RendererEnd{status, exit_code});
                   });
  QObject::connect(page_, &QWebEnginePage::loadFinished, host_.get(), [this](bool ok) {
    if (ok) bringing_back_ = false;
    // Only once the page has committed: the engine keeps the entry it shows, and a history
    // pruned while the load was on its way would keep the page being replaced instead.
    if (ok && !replacing_history_.isEmpty() &&
        page_->history()->currentItem().url() == replacing_history_) {
      replacing_history_ = QUrl();
      page_->history()->clear();
    }
  });
}

Window::~Window() {
  host_.reset();
  bridge_.reset();
}

QWidget* Window::widget() const { return host_.get(); }
QWebEnginePage* Window::page() const { return page_; }

void Window::add_script(const QWebEngineScript& script) {
  scripts_.append(script);
  page_->scripts().insert(script);
}

// The engine (Qt 6.4) keeps the text of a page's scripts once per renderer process, shared by
// every frame of the page that process runs, and drops it whenever it tells one of those frames
// to forget them; it tells that to each frame whose document moves to another process, as a
// frame of another site does once it loads. From then on every document that commits in the
// page's own process starts without them. Handed over again before the main frame's next
// document commits, they are in that process once more: whatever frames the page had held, the
// next document gets them all. A document committing in a new process gets them from the engine.
void Window::renew_scripts() {
  QWebEngineScriptCollection& collection = page_->scripts();
  for (const QWebEngineScript& script : scripts_) collection.remove(script);
  for (const QWebEngineScript& script : scripts_) collection.insert(script);
}

// A frame that moves to another process while the main frame's next document is on its way drops
// the scripts again after they were handed over: that document starts without any of them (they
// go together), and is given them, in their order and worlds, at its load notifications. The
// page API marks a document that has them.
void Window::restore_missing_scripts() {
  const QPointer<WebPage> page = page_;
  page_->runJavaScript(QStringLiteral("typeof window.__TAVRIX__ === 'undefined'"), QWebEngineScript::MainWorld,
                       [this, page](const QVariant& missing) {
                         if (!page || !missing.toBool()) return;
                         for (const QWebEngineScript& script : scripts_)
                           page_->runJavaScript(script.sourceCode(), script.worldId());
                       });
}

void Window::show() { host_->show(); }
void Window::hide() { host_->hide(); }
void Window::unminimize() {
  if (host_->windowState() & Qt::WindowMinimized)
    host_->setWindowState((host_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
}
void Window::set_focus() {
  host_->activate();
  view_->setFocus();
}
void Window::close() { host_->close(); }
bool Window::is_focused() const { return host_->isActiveWindow(); }
bool Window::is_visible() const { return host_->isVisible(); }
bool Window::is_minimized() const { return host_->isMinimized(); }
bool Window::is_maximized() const { return host_->isMaximized(); }

void Window::eval(const std::string& script) { page_->runJavaScript(QString::fromStdString(script)); }

void Window::navigate(const std::string& url, bool own_page, bool replace_history) {
  QUrl target = QUrl::fromEncoded(QByteArray::fromStdString(url));
  own_generated_page_ = own_page ? target : QUrl();
  replacing_history_ = replace_history ? target : QUrl();
  page_->load(target);
}

std::string Window::url() const { return page_->url().toString(QUrl::FullyEncoded).toStdString(); }

std::string Window::committed_url() const {
  return page_->history()->currentItem().url().toString(QUrl::FullyEncoded).toStdString();
}

bool Window::shows_own_generated_page(const QUrl& url) const {
  return !own_generated_page_.isEmpty() && url == own_generated_page_;
}

bool Window::shows_dialogs_of(const QUrl& frame_origin) const {
  if (app_.quitting()) return false;
  const std::string document = committed_url();
  if (!app_.document_admitted(*this, document)) return false;
  if (frame_origin.isEmpty()) return app_.page_kind(*this, document) == PageKind::Generated;
  return app_.document_admitted(*this, frame_origin.toString(QUrl::FullyEncoded).toStdString());
}

Provenance::Download Window::download_asked(const QUrl& url) {
  // The response of a navigation let through became a download: nothing has committed since. A
  // download link (<a download>) is no navigation: the press itself is asked for.
  std::optional<Provenance::Navigation> navigation;
  if (pending_ && pending_->url == url && same_history(*pending_, history_mark()))
    navigation = Provenance::Navigation{pending_->user_initiated, pending_->foreign_starter};
  Provenance::Download answer = provenance_->download(url, navigation);
  if (navigation && answer.user_initiated) pending_.reset();
  return answer;
}

bool Window::same_history(const PendingNavigation& a, const PendingNavigation& b) {
  return a.history_count == b.history_count && a.history_index == b.history_index && a.history_url == b.history_url;
}

Window::PendingNavigation Window::history_mark() const {
  PendingNavigation mark;
  QWebEngineHistory* history = page_->history();
  mark.history_count = history->count();
  mark.history_index = history->currentItemIndex();
  mark.history_url = history->currentItem().url();
  return mark;
}

bool Window::accept_navigation(const QUrl& url, QWebEnginePage::NavigationType type,
                               bool main_frame) {
  // The engine opens an accepted link of such a scheme with the desktop's handler itself.
  const bool other_program = !engine_loads_scheme(url.scheme());
  if (!main_frame) return !other_program;
  NavigationRequest request;
  request.url = url.toString(QUrl::FullyEncoded).toStdString();
  request.type = type;
  request.other_program = other_program;
  const bool recent_activation = provenance_->recent_press();
  const PendingNavigation mark = history_mark();
  // Whether the page (a link, a form, a script) rather than the user's own Reload, step through
  // the history or the client started it: only such a navigation has an initiator to judge.
  bool page_started = true;
  std::optional<std::string> foreign_starter;
  const bool redirects_pending = pending_ && same_history(*pending_, mark);
  switch (type) {
    case QWebEnginePage::NavigationTypeTyped:  // load() by the host
      request.user_initiated = true;
      page_started = false;
      break;
    case QWebEnginePage::NavigationTypeReload:
    case QWebEnginePage::NavigationTypeBackForward:
      page_started = false;
      request.user_initiated = recent_activation;
      break;
    case QWebEnginePage::NavigationTypeLinkClicked:
    case QWebEnginePage::NavigationTypeFormSubmitted:
      request.user_initiated = recent_activation;
      break;
    case QWebEnginePage::NavigationTypeRedirect:
      // The engine reports a script navigation of a document that is still loading as a
      // redirect too; only one that comes before anything has committed redirects the pending
      // navigation.
      request.user_initiated = redirects_pending && pending_->user_initiated;
      if (redirects_pending) {
        page_started = pending_->page_started;
        foreign_starter = pending_->foreign_starter;
      }
      break;
    default:
      request.user_initiated = false;
  }
  if (request.user_initiated) provenance_->take_press();
  if (other_program) {
    // What the system's handler would get is the encoded form.
    request.malformed = link_cannot_be_handed_on(url, request.url);
    // Never accepted, so nothing leaves the page: the document, a generated page's standing and
    // the navigation on its way all stay as they are.
    if (navigation_) navigation_(*this, request);
    return false;
  }
  if (own_generated_page_.isValid() && url != own_generated_page_) own_generated_page_ = QUrl();
  const bool accepted = !navigation_ || navigation_(*this, request);
  if (accepted) {
    renew_scripts();
    pending_ = mark;
    pending_->user_initiated = request.user_initiated;
    pending_->page_started = page_started;
    pending_->foreign_starter = foreign_starter;
    pending_->url = url;
  } else {
    pending_.reset();
  }
  return accepted;
}

bool Window::request_leaving(const QUrl& url, const QUrl& initiator, bool main_frame) {
  // Qt 6 asks on the event-loop thread; should that ever change, nothing here may be touched.
  if (!app_.on_event_loop_thread() || !pending_ || pending_->url != url) return false;
  if (!main_frame) {
    // A frame asks for the address the pending navigation went to: what that turns into (a
    // download) is the frame's, not the navigation's.
    pending_->user_initiated = false;
    return false;
  }
  if (pending_->requested) return false;
  pending_->requested = true;
  // A frame of another site than the document's started it (a link with target=_top, a script
  // setting top.location): the press was not on the document, and the navigation, and the
  // download it may turn into, are that frame's: one the user did not start.
  if (!provenance_->foreign_initiator(initiator, pending_->page_started)) return false;
  pending_->foreign_starter =
      initiator.isValid() ? initiator.toString(QUrl::FullyEncoded).toStdString() : std::string("null");
  if (!pending_->user_initiated) return false;
  pending_->user_initiated = false;
  NavigationRequest request;
  request.url = url.toString(QUrl::FullyEncoded).toStdString();
  request.type = QWebEnginePage::NavigationTypeLinkClicked;
  if (!navigation_ || navigation_(*this, request)) return false;
  pending_.reset();
  return true;
}

void Window::permission_requested(const QUrl& origin, QWebEnginePage::Feature feature) {
  PermissionDecision decision = PermissionDecision::Default;
  switch (permission_store(*profile_).decide(origin, feature)) {
    case PermissionState::Allow:
      decision = PermissionDecision::Allow;
      break;
    case PermissionState::Deny:
      decision = PermissionDecision::Deny;
      break;
    case PermissionState::Default:
      if (permission_) decision = permission_(*this, origin, feature);
      break;
  }
  page_->setFeaturePermission(origin, feature,
                              decision == PermissionDecision::Allow
                                  ? QWebEnginePage::PermissionGrantedByUser
                                  : QWebEnginePage::PermissionDeniedByUser);
}

}  // namespace tavrix
