#include "shell/hooks.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

#include "base/url.h"
#include "config/app_config.h"
#include "framework/permissions.h"
#include "framework/plugins.h"
#include "platform/paths.h"
#include "server/probe.h"
#include "shell/commands.h"
#include "shell/page_scripts.h"

namespace tavrix {

namespace {

constexpr PermissionKind kMediaKinds[] = {PermissionKind::Microphone, PermissionKind::Camera,
                                          PermissionKind::Autoplay};

bool is_media_kind(PermissionKind kind) {
  for (auto k : kMediaKinds)
    if (k == kind) return true;
  return false;
}

// Microphone, camera, or both at once.
bool is_media_request(QWebEnginePage::Feature feature) {
  auto kinds = permission_kinds(feature);
  if (kinds.empty()) return false;
  for (auto kind : kinds)
    if (!is_media_kind(kind)) return false;
  return true;
}

PermissionDecision on_permission_requested(Window&, const QUrl& origin, QWebEnginePage::Feature feature) {
  if (!is_media_request(feature)) return PermissionDecision::Default;
  const std::string uri = origin.toString(QUrl::FullyEncoded).toStdString();
  if (same_origin(uri, server_address_in_effect()) || same_origin(uri, kOfflinePageUrl))
    return PermissionDecision::Allow;
  return PermissionDecision::Default;
}

struct NavigationGuard {
  // An offline-page navigation is queued and has not started yet: a cancelled navigation and its
  // own failure report ask for the same page, which is loaded once.
  bool offline_queued = false;
  // The link of a scheme the engine does not load that the user followed last, until the next
  // navigation is asked about: its refusal leaves the page as it is.
  std::string user_link;
  // That link's address could not be handed on as the page wrote it (user_link is then what
  // its encoded form came out as, often nothing).
  bool user_link_malformed = false;
  // The question about a link to another program that waits for the user's answer. One at a
  // time: while it is open, another such link asks nothing and opens nothing.
  QPointer<QMessageBox> question;
  // The navigation let through last.
  std::string let_through;
};

// A page that navigates in a loop would have the event loop wait for one probe per navigation:
// for a navigation the user did not start, an answer about the server that came in the last 2 s
// (the guard's own probe, or the start page's check) stands instead, so the loop waits for at
// most one probe every 2 s whatever a page does. What the user starts is checked anew (a person
// cannot start navigations faster than a probe answers), and so is a reload, which is how one
// asks again; only a page already on the server's origin can reload into it.
constexpr auto kServerAnswerReuse = std::chrono::seconds(2);

bool server_reachable_for_navigation(const NavigationRequest& request) {
  const auto folder = platform::app_config_dir();
  if (!request.user_initiated && request.type != QWebEnginePage::NavigationTypeReload)
    if (auto recent = recent_saved_server_reachability(folder, kServerAnswerReuse)) return *recent;
  return is_saved_server_reachable(folder, kNavigationProbeLimit);
}

// The navigation is started after the engine's current callback has returned: a load started from
// inside the navigation callback would re-enter the engine's navigation code.
void navigate_to_offline_page(Window& window, const std::shared_ptr<NavigationGuard>& guard) {
  if (guard->offline_queued) return;
  guard->offline_queued = true;
  QTimer::singleShot(0, window.page(), [&window, guard] {
    guard->offline_queued = false;
    window.navigate(kOfflinePageUrl);
  });
}

// The local origin stands where the Windows build has plain http: its pages are judged like any
// other origin's.
bool is_guarded_scheme(const std::string& uri) {
  static const std::string local = std::string(kLocalScheme) + "://";
  return (uri.size() >= 7 && uri.starts_with("http://")) || uri.starts_with("https://") ||
         uri.starts_with(local);
}

// A link of the user's that only another program opens: where the document may use the opener
// (the server's pages, the program's own), a link in the opener's scope goes to the system's
// handler through the opener's own checks, as the page's own open_url call would. Anything else
// opens nothing. The page stays as it is either way.
void open_user_link(Window& window, const std::string& url) {
  App& app = window.app();
  if (app.admission_refusal(window, "plugin:opener|open_url")) return;
  if (auto* opener = app.plugin<OpenerPlugin>()) (void)opener->open_url_in_scope(app.context().access, url);
}

// Mail and phone links are the opener's own; a link of any other scheme the engine does not load
// names another program (sip:, tg:, zoommtg: …).
bool is_opener_link(const std::string& uri) {
  return uri.starts_with("mailto:") || uri.starts_with("tel:");
}

// How the question names the link: its encoded form (plain ASCII, so no character can pose as
// another or turn the text around), in lines that fit the dialog, and no more of it than fits.
QString shown_link(const std::string& url) {
  constexpr std::size_t kLine = 72, kShown = 8 * kLine;
  const std::string shown = url.size() > kShown ? url.substr(0, kShown) : url;
  QStringList lines;
  for (std::size_t at = 0; at < shown.size(); at += kLine)
    lines << QString::fromStdString(shown.substr(at, kLine));
  QString text = lines.join(QLatin1Char('\n'));
  if (shown.size() < url.size()) text += QStringLiteral("…");
  return text;
}

// How long the question's "Открыть" takes no input once it is on the screen: a press meant for the
// page (the second click of a double click, a key pressed twice) must not answer a question the
// user has not seen. Browsers hold their own prompts about as long.
constexpr auto kQuestionInputHold = std::chrono::milliseconds(500);

// QT_LOGGING_RULES switches on "tavrix.question.debug": the end-to-end tests read when the hold
// began and which key presses fell inside it, to know that the keys they sent came in time.
Q_LOGGING_CATEGORY(lcQuestion, "tavrix.question", QtInfoMsg)

// Holds back the question's input until kQuestionInputHold has passed since "Открыть" was first
// painted. A click on "Открыть" before then does nothing (a press held back never makes the button
// go down, so its release clicks nothing). A key does nothing, whichever button has the focus,
// unless its press began after the hold: a key pressed before the question showed or during the
// hold and kept down answers nothing with its auto-repeat once the hold is over (Return would
// click the button that has the focus), and nothing with its release.
class InputHold : public QObject {
 public:
  InputHold(QMessageBox* box, QWidget* open) : QObject(box), open_(open) {
    // Every widget of the question: a key goes to the one with the focus, and on to the question.
    box->installEventFilter(this);
    for (QWidget* widget : box->findChildren<QWidget*>()) widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Paint:
        if (watched == open_ && !shown_) {
          shown_ = std::chrono::steady_clock::now();
          qCDebug(lcQuestion) << "the hold began";
        }
        return false;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseButtonRelease:
      case QEvent::TouchBegin:
        return watched == open_ && holding();
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        return !after_the_hold(*static_cast<QKeyEvent*>(event));
      default:
        return false;
    }
  }

 private:
  bool holding() const {
    return !shown_ || std::chrono::steady_clock::now() - *shown_ < kQuestionInputHold;
  }

  // Whether the key's press began after the hold. A key event may pass through the filter more
  // than once (from the focused button on to the question), so nothing here is undone by an event.
  bool after_the_hold(const QKeyEvent& key) {
    // The same key whatever the modifiers make of it (Shift+Tab is Backtab).
    const quint32 id =
        key.nativeScanCode() ? key.nativeScanCode() : static_cast<quint32>(key.key());
    if (pressed_after_.contains(id)) return true;
    if (key.type() == QEvent::KeyRelease) {
      released_at_.insert(id, key.timestamp());
      return false;
    }
    // The X server repeats a key held down as a release and a press at the same moment; Qt marks
    // the pair as a repeat only when it finds the press already queued behind the release.
    const auto released = released_at_.constFind(id);
    const bool repeat =
        key.isAutoRepeat() || (released != released_at_.cend() && *released == key.timestamp());
    if (repeat) return false;
    if (!holding()) {
      pressed_after_.insert(id);
      return true;
    }
    if (!held_back_.contains(id)) {
      held_back_.insert(id);
      qCDebug(lcQuestion).noquote() << "key press held back:" << QKeySequence(key.key()).toString();
    }
    return false;
  }

  QPointer<QWidget> open_;
  std::optional<std::chrono::steady_clock::time_point> shown_;
  // The keys pressed anew after the hold: from then on, every event of theirs is a press that
  // began after it.
  QSet<quint32> pressed_after_;
  // When each other key was last let go (or seemed to be), by the window system's clock.
  QHash<quint32, quint64> released_at_;
  // The keys whose press the hold took, for the log.
  QSet<quint32> held_back_;
};

// The user's link to another program, from a page that may use the opener: the user is asked
// first, as a browser does, and the page stays as it is whatever the answer. The question does not
// hold the event loop (nothing nests a loop in the guard), and "Открыть" hands the link to the
// system's handler through the opener's checks.
void ask_before_other_program(Window& window, const std::string& url,
                              const std::shared_ptr<NavigationGuard>& guard) {
  App& app = window.app();
  if (guard->question || app.admission_refusal(window, "plugin:opener|open_url")) return;
  auto* opener = app.plugin<OpenerPlugin>();
  if (!opener) return;
  auto* box = new QMessageBox(window.widget());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Question);
  box->setWindowTitle(QString::fromUtf8(kOtherProgramQuestionTitle));
  // Plain text: the link is the page's, and a label left to guess would take markup for rich text.
  box->setTextFormat(Qt::PlainText);
  box->setText(QString::fromUtf8(kOtherProgramQuestionText) + QStringLiteral("\n\n") + shown_link(url));
  QPushButton* open = box->addButton(QStringLiteral("Открыть"), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
  // A key held down from the click, or one more press of Return, must not say yes.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  new InputHold(box, open);
  QObject::connect(box, &QMessageBox::finished, box, [box, open, opener, url] {
    if (box->clickedButton() == open) (void)opener->open_url(url);
  });
  guard->question = box;
  box->open();
}

bool guard_navigation(Window& window, const NavigationRequest& request,
                      const std::shared_ptr<NavigationGuard>& guard) {
  const std::string& uri = request.url;
  const std::string server = server_address_in_effect();
  guard->user_link = request.other_program && request.user_initiated ? uri : std::string();
  guard->user_link_malformed = request.other_program && request.user_initiated && request.malformed;
  if (request.other_program) {
    if (!request.user_initiated) return false;
    if (request.malformed) {
      std::cerr << "link refused: its address cannot be handed on as the page wrote it ("
                << shown_link(uri).toStdString() << ")" << std::endl;
      return false;
    }
    // The press that followed the link has to have been on the window's own document: a frame of
    // another origin (a link of its own with target=_top, a script of its own setting
    // top.location) asks nothing and opens nothing, whatever the document may do; and so does any
    // link while a frame of another site may still hold the activation a press of its own gave it.
    window.provenance().judge_press([&window, uri, guard](Provenance::Press press) {
      if (press == Provenance::Press::ForeignFrame) {
        std::cerr << "link refused: a frame of another origin than the page's followed it ("
                  << shown_link(uri).toStdString() << ")" << std::endl;
        return;
      }
      if (press == Provenance::Press::ForeignActivation) {
        std::cerr << "link refused: a frame of another site was pressed in the last 5.5 s and may "
                     "have started it ("
                  << shown_link(uri).toStdString() << ")" << std::endl;
        return;
      }
      if (is_opener_link(uri)) open_user_link(window, uri);
      else ask_before_other_program(window, uri, guard);
    });
    return false;
  }
  if (!is_guarded_scheme(uri)) return true;
  if (same_origin(server, uri)) {
    if (server_reachable_for_navigation(request)) return true;
  } else if (request.user_initiated) {
    return true;
  }
  navigate_to_offline_page(window, guard);
  return false;
}

bool on_navigation_starting(Window& window, const NavigationRequest& request,
                            const std::shared_ptr<NavigationGuard>& guard) {
  const bool let_through = guard_navigation(window, request, guard);
  guard->let_through = let_through ? request.url : std::string();
  return let_through;
}

bool is_offline_page(const QUrl& url) {
  return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment) ==
         QUrl(QString::fromLatin1(kOfflinePageUrl));
}

// The engine stopped the navigation to `url` before anything committed, and the window still shows
// the document it had.
constexpr int kAborted = -3;  // net::ERR_ABORTED

bool stopped_before_commit(const QWebEnginePage& page, const QWebEngineLoadingInfo& info,
                           const std::string& url) {
  return info.status() == QWebEngineLoadingInfo::LoadStoppedStatus &&
         info.errorDomain() == QWebEngineLoadingInfo::InternalErrorDomain &&
         info.errorCode() == kAborted && !info.isErrorPage() && !page.url().isEmpty() &&
         page.url() != info.url() && !url.empty() &&
         info.url().toString(QUrl::FullyEncoded).toStdString() == url;
}

// The user's link of a scheme the engine does not load: the engine stops it before anything
// commits, and the window still shows the document it had. Such a link never meant to leave the
// page (where links go to other programs, the page stays as it is), so the offline page would
// only lose it. A page's own script that sends the window to such a scheme fails like any other
// navigation the user did not start.
bool is_refused_user_link(const QWebEnginePage& page, const QWebEngineLoadingInfo& info,
                          const NavigationGuard& guard) {
  if (guard.user_link_malformed) {
    const std::string stopped = info.url().toString(QUrl::FullyEncoded).toStdString();
    return info.status() == QWebEngineLoadingInfo::LoadStoppedStatus && info.errorCode() == kAborted &&
           !info.isErrorPage() && !page.url().isEmpty() && (stopped.empty() || stopped == guard.user_link);
  }
  return !engine_loads_scheme(info.url().scheme()) && stopped_before_commit(page, info, guard.user_link);
}

// A navigation that the guard let through and the engine ended without a document in its place:
// its answer was a download (or had no content). The window still shows its document, which
// stays: nothing failed.
bool ended_without_document(const QWebEnginePage& page, const QWebEngineLoadingInfo& info,
                            const NavigationGuard& guard) {
  return stopped_before_commit(page, info, guard.let_through);
}

void on_navigation_completed(Window& window, const QWebEngineLoadingInfo& info,
                             const std::shared_ptr<NavigationGuard>& guard) {
  if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus &&
      info.status() != QWebEngineLoadingInfo::LoadStoppedStatus)
    return;
  // The offline page is where every failure ends: its own failure would only start it again.
  if (is_offline_page(info.url())) return;
  // A navigation that another one replaced (a click while the page still loads, the offline page
  // itself) ends as stopped while the page goes on loading: the window is on its way elsewhere,
  // and answering it with the offline page would stop the next navigation in turn, endlessly.
  if (window.page()->isLoading()) return;
  if (is_refused_user_link(*window.page(), info, *guard)) return;
  if (ended_without_document(*window.page(), info, *guard)) return;
  navigate_to_offline_page(window, guard);
}

}  // namespace

void install_permission_handlers(Window& window, const std::string& origin) {
  window.set_permission_handler(on_permission_requested);
  PermissionStore& store = permission_store(*window.profile());
  for (auto kind : kMediaKinds) store.set(origin, kind, PermissionState::Allow);
}

void install_navigation_handlers(App&, Window& window) {
  auto guard = std::make_shared<NavigationGuard>();
  window.set_navigation_handler([guard](Window& w, const NavigationRequest& request) {
    return on_navigation_starting(w, request, guard);
  });
  QObject::connect(window.page(), &QWebEnginePage::loadingChanged, window.page(),
                   [&window, guard](const QWebEngineLoadingInfo& info) {
                     on_navigation_completed(window, info, guard);
                   });
  // A page whose process ended (a crash, an out-of-memory kill) is a load that did not succeed.
  window.set_renderer_end_handler(
      [guard](Window& w, const RendererEnd&) { navigate_to_offline_page(w, guard); });
}

std::vector<std::string> page_scripts_for(const std::string& label) {
  if (label == "main") return {agent_script(), mic_warmup_script(), update_banner_script()};
  if (label == "call") return {agent_script(), mic_warmup_script()};
  return {};
}

void inject_page_scripts(Window& window, const PageLoadEvent&) {
  for (const auto& script : page_scripts_for(window.label())) window.eval(script);
}

}  // namespace tavrix
