#pragma once
// A window of the application: a top-level Qt widget holding exactly one web view, known by its
// label. Owned by the App; every member runs on the event-loop thread.
//
// Hooks (installed by the shell's setup on window `main`):
//  - set_navigation_handler: asked before every main-frame navigation; false cancels it. The
//    framework reports whether the user started it: navigations the host starts (navigate())
//    count as user initiated; a link click or form submission only when a real mouse press or
//    key press reached the web view's own widget within the last second (nothing a page sends
//    can stand for it); a reload or a step through the history counts the same way (the keys
//    and the context menu's entries are the user's input on the window); a server redirect keeps
//    the state of the navigation it redirects; a navigation that a frame of another origin than
//    the document's started (a link with target=_top, a script setting top.location) counts only
//    when that frame's origin may call; other navigations (scripts) never count. A key's
//    auto-repeat is no new press.
//    A link of a scheme the engine does not load (mailto:, tel:, vscode: …) is asked about too,
//    main frame only, marked `other_program`; the framework never lets the engine hand it to
//    the system itself (it is always cancelled, whatever the handler answers): only the handler
//    may send it on, through a plugin with checks of its own. Such a link whose address cannot be
//    handed on as the page wrote it (framework/link_address.h: it does not parse, reads as
//    something else once encoded, is too long for the handoff, or names a host or user that reads
//    as an option) is marked `malformed`. Whether the user's press behind such a link was the
//    page's own, and not a frame's of another site, is for provenance().judge_press to tell. A
//    navigation that the page started (a link, a form, a script) without any initiator the engine
//    can name was started by a frame without an origin of its own (sandboxed, data:): one of
//    another site.
//  - document scripts (AppBuilder::document_scripts): evaluated in every main-frame document of
//    the window once it is parsed, whatever load notifications that document gets.
//  - set_renderer_end_handler: told when the process that runs the window's page has ended (a
//    crash, an out-of-memory kill), on the event loop after the engine's report. Without a
//    handler the window reloads its page. Either way the window is brought back once: when its
//    process ends again before a page has loaded since, the window is left as it is, so a page
//    that takes its process down at every load is not loaded endlessly. Each end is reported in
//    one line on standard error.
//  - downloads (AppBuilder::on_download): a download the engine is asked for in the window's page
//    counts as the user's when a real mouse press or key press reached the web view's widget in
//    the second before (one press admits one download), or when it is what a navigation that the
//    user started turned into (a link answered as an attachment): that navigation's own answer
//    only, never a later request of a frame for the same address. A press counts only for a
//    download of the shown document's origin or one that may call; one whose request a frame of
//    another site started is that frame's, whatever its address (Provenance::download).
//  - set_permission_handler: asked for every feature permission request (microphone, camera, …)
//    that the profile's permission store (framework/permissions.h) leaves at Default; without a
//    handler, or when it answers Default, the request is denied (Qt has no prompt).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QUrl>
#include <QList>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include "config/app_config.h"
#include "framework/provenance.h"

class QWebEngineView;
class QWebEngineProfile;
class QWidget;

namespace tavrix {

class App;
class Bridge;
class WindowHost;
class WebPage;
class InputWatch;
class RequestWatch;

struct NavigationRequest {
  std::string url;
  bool user_initiated = false;
  QWebEnginePage::NavigationType type = QWebEnginePage::NavigationTypeOther;
  // The scheme is one the engine does not load: only another program could open the URL.
  bool other_program = false;
  // Only with other_program: the address cannot be handed on as the page wrote it.
  bool malformed = false;
};

// The schemes the engine loads itself (its own and the ones the program registered); a link of
// any other scheme is one that only another program could open.
bool engine_loads_scheme(const QString& scheme);

enum class PermissionDecision { Default, Allow, Deny };

// How the process of a window's page ended, as the engine reports it.
struct RendererEnd {
  QWebEnginePage::RenderProcessTerminationStatus status =
      QWebEnginePage::AbnormalTerminationStatus;
  int exit_code = 0;
};

class Window {
 public:
  using NavigationHandler = std::function<bool(Window&, const NavigationRequest&)>;
  using PermissionHandler =
      std::function<PermissionDecision(Window&, const QUrl& origin, QWebEnginePage::Feature)>;
  using RendererEndHandler = std::function<void(Window&, const RendererEnd&)>;

  Window(App& app, const WindowConfig& config, QWebEngineProfile* profile);
  ~Window();

  const std::string& label() const { return label_; }
  App& app() const { return app_; }
  QWidget* widget() const;
  QWebEngineView* view() const { return view_; }
  QWebEnginePage* page() const;
  QWebEngineProfile* profile() const { return profile_; }

  void show();
  void hide();
  void unminimize();
  void set_focus();
  void close();  // a close request: window-event handlers may prevent it
  bool is_focused() const;
  bool is_visible() const;
  bool is_minimized() const;
  bool is_maximized() const;

  // Evaluates a script in the current page; nothing waits for it.
  void eval(const std::string& script);
  // Host-started navigation. own_page: the URL is a page the program generated (e.g. data:)
  // and counts as one of its own pages while the window shows it. replace_history: the page takes
  // the place of what the window showed: once it has loaded, it is the only entry of the window's
  // history, so going back or forward (mouse buttons, keys, context menu) leads nowhere else.
  void navigate(const std::string& url, bool own_page = false, bool replace_history = false);
  std::string url() const;
  // The address of the committed history entry: the document the window shows, whatever
  // navigation is on its way.
  std::string committed_url() const;
  bool shows_own_generated_page(const QUrl& url) const;
  // Whether a dialog that a frame of this origin asks for is shown: only while the window shows
  // a document that may call and the frame's own document may call too (its origin is the
  // server's or the client's own; an opaque one only inside a generated page of the client), and
  // never while the client quits. Every other dialog gets at once the answer of one the user
  // dismissed, and a leave-page question lets the page go: a foreign page that opens one dialog
  // after another cannot hold the user or the event loop.
  bool shows_dialogs_of(const QUrl& frame_origin) const;

  void set_navigation_handler(NavigationHandler handler) { navigation_ = std::move(handler); }
  void set_permission_handler(PermissionHandler handler) { permission_ = std::move(handler); }
  void set_renderer_end_handler(RendererEndHandler handler) { renderer_end_ = std::move(handler); }
  // Who pressed what, and which frame started a navigation or a download (framework/provenance.h):
  // judge_press tells whether the press behind a link to another program was the page's own.
  // Nothing a page runs can stand for a press.
  Provenance& provenance() { return *provenance_; }

  // --- framework internals ---
  bool accept_navigation(const QUrl& url, QWebEnginePage::NavigationType type, bool main_frame);
  // A request of the window's page is about to leave; true blocks it.
  bool request_leaving(const QUrl& url, const QUrl& initiator, bool main_frame);
  // Whether the user started the download of `url` the engine is asking about now, and whose it is
  // (see above).
  Provenance::Download download_asked(const QUrl& url);
  void permission_requested(const QUrl& origin, QWebEnginePage::Feature feature);
  void renderer_ended(const RendererEnd& end);
  Bridge& bridge() { return *bridge_; }

 private:
  App& app_;
  std::string label_;
  QWebEngineProfile* profile_;
  std::unique_ptr<WindowHost> host_;
  QWebEngineView* view_ = nullptr;
  WebPage* page_ = nullptr;
  InputWatch* input_watch_ = nullptr;  // owned by the view
  RequestWatch* request_watch_ = nullptr;  // owned by the view
  std::unique_ptr<Bridge> bridge_;
  NavigationHandler navigation_;
  PermissionHandler permission_;
  RendererEndHandler renderer_end_;
  // The window was brought back after its page's process ended, and no page has loaded since.
  bool bringing_back_ = false;
  // The page's own scripts, in the order they were given to it.
  QList<QWebEngineScript> scripts_;
  void add_script(const QWebEngineScript& script);
  void renew_scripts();
  void restore_missing_scripts();
  QUrl own_generated_page_;
  // The page that replaces the window's history once it has loaded.
  QUrl replacing_history_;
  std::unique_ptr<Provenance> provenance_;
  // The main-frame navigation last let through, until a document commits: a server redirect is
  // asked about as a navigation of its own and takes over its state.
  struct PendingNavigation {
    bool user_initiated = false;
    // The committed history entry when it was let through; once that has changed, the
    // navigation has committed and what follows is the new document's own doing.
    int history_count = 0;
    int history_index = 0;
    QUrl history_url;
    // Where it was let through to (the last hop of a redirect chain).
    QUrl url;
    // Its own request to `url` has left and who started it has been looked at.
    bool requested = false;
    // A link, a form or a script started it (or the navigation it redirects), not the user's
    // Reload, step through the history or the client.
    bool page_started = true;
    // The origin of the frame of another site that started it ("null" for an opaque one).
    std::optional<std::string> foreign_starter;
  };
  std::optional<PendingNavigation> pending_;
  PendingNavigation history_mark() const;
  static bool same_history(const PendingNavigation& a, const PendingNavigation& b);
};

}  // namespace tavrix
