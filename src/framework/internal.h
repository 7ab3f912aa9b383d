#pragma once
// Qt classes behind App and Window. Not for use outside src/framework.
#include <QCloseEvent>
#include <QDialog>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <QVariantMap>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/page_set.h"
#include "framework/app.h"

namespace tavrix {

class App;
class Window;

// Which document said hello, and what became of each answer, as debug lines on standard error:
// off unless QT_LOGGING_RULES switches on "tavrix.calls.debug" (the end-to-end tests read them to
// know that an answer was produced before they look at what a page received).
Q_DECLARE_LOGGING_CATEGORY(lcPageCalls)

// The object the framework's channel script (page_api/channel.js) talks to over Qt WebChannel, in
// a script world of its own in the main frame. One per web view; lives as long as its window.
//
// Each document's channel script says hello once, with its document's address, and receives a
// fresh document id; the latest hello is the committed document. The engine hands the channel
// only messages of the page's current main frame, in the order the frame sent them, so a document
// that has been replaced can only send before its successor's hello. Every call names its
// document; the call of any other than the committed one is refused, and answers and events are
// sent for the document that asked or listened only.
//
// The answer to a hello also says whether the document may call at all (own pages, the server's
// origin), and `admission` says it again whenever the server address in effect changes: the
// channel script refuses the calls of a document that may not call by itself, so that such a
// document sends nothing across. The checks here stay in force all the same.
//
// A call whose arguments are larger than one piece (kCallPieceUnits characters) crosses as an
// upload: `upload` starts it, after the same admission as any call and a check of the size the
// script announces, and `append` takes its pieces one at a time, each only once the previous one
// was taken, so that the event loop is held for one piece at a time. One upload per document is
// in progress at a time (the channel script queues the others); it is dropped with its document,
// and refused when no piece came for kUploadStallSeconds.
class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(App& app, Window& window);
  ~Bridge() override;

 public slots:
  void invoke(const QString& document, const QString& id, const QString& command,
              const QString& kind, const QString& data);
  // A new document took over the page: listeners of older documents are dropped.
  // Answers {"document": id, "admitted": bool}.
  QVariantMap hello(const QString& url);

  // True when the call's pieces are wanted; false when it has been answered already (refused).
  bool upload(const QString& document, const QString& id, const QString& command,
              const QString& kind, double size);
  // One piece; `last` ends the arguments and the call goes on to its handler. False when the
  // upload is not (or no longer) in progress: it was refused, and answered, or dropped.
  bool append(const QString& document, const QString& id, const QString& piece, bool last);
  // The page could not make the rest of the arguments.
  void cancel(const QString& document, const QString& id);

 signals:
  void answered(const QString& document, const QString& id, bool ok, const QString& text);
  // One event for the listeners of `document` that hear it: `listeners` is the JSON text
  // [[handler, listener id], ...], `event` the JSON text {"event": name, "payload": value}.
  void delivered(const QString& document, const QString& listeners, const QString& event);
  void admission(const QString& document, bool admitted);

 public:
  const std::string& document() const { return document_; }
  // The address the committed document reported with its hello (empty before the first).
  const std::string& document_url() const { return document_url_; }
  // Asks again whether the committed document may call; tells its channel script when that
  // changed.
  void recheck_admission();

  // Calls of the committed document that wait for their answers; shared with their responders,
  // which count down from any thread. A new document starts a new count.
  const std::shared_ptr<std::atomic<std::size_t>>& calls_in_flight() const { return in_flight_; }
  // Event listeners of the committed document.
  std::size_t listeners() const { return listeners_; }
  void listener_added() { ++listeners_; }
  void listener_removed() {
    if (listeners_ > 0) --listeners_;
  }

 private:
  bool admitted_now() const;
  struct Upload;
  void drop_upload();

  App& app_;
  Window& window_;
  std::string document_;
  std::string document_url_;
  bool admitted_ = false;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t listeners_ = 0;
  std::unique_ptr<Upload> upload_;
  QTimer* upload_stall_;  // owned as a child; runs while an upload waits for its next piece
};

// Watches the input that reaches a web view's own widget: the window system's mouse and key
// presses there are what tells a user's navigation from a page script's.
class InputWatch : public QObject {
  Q_OBJECT
 public:
  // no_zoom_gestures: Ctrl + wheel over the view is held back from the engine, which would zoom.
  InputWatch(QWidget* view, Window& window, bool no_zoom_gestures)
      : QObject(view), view_(view), window_(window), no_zoom_gestures_(no_zoom_gestures) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A key repeats while held: as a press flagged as a repeat, or, where the window system's
  // repeat was not told apart, as a release and a press of the same key at the same instant.
  bool repeats_key(const QEvent* event);

  QWidget* view_;
  Window& window_;
  bool no_zoom_gestures_;
  int released_key_ = 0;
  quint64 released_at_ = 0;
};

// Sees every request of a window's page before it leaves: who started a navigation of the main
// frame (the engine's navigation callback does not say), and which frame asks for an address.
class RequestWatch : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT
 public:
  RequestWatch(Window& window, QObject* parent) : QWebEngineUrlRequestInterceptor(parent), window_(window) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

 private:
  Window& window_;
};

// The page's dialogs (alert, confirm, prompt, the leave-page question) open only for documents
// that may call, and stay modal to their own window: see Window::shows_dialogs_of.
class WebPage : public QWebEnginePage {
  Q_OBJECT
 public:
  WebPage(QWebEngineProfile* profile, Window& window, QObject* parent);
  // Dismisses the page's dialog that is open, if one is (its window closes).
  void close_open_dialog();

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  void javaScriptAlert(const QUrl& frame_origin, const QString& text) override;
  bool javaScriptConfirm(const QUrl& frame_origin, const QString& text) override;
  bool javaScriptPrompt(const QUrl& frame_origin, const QString& text, const QString& default_value,
                        QString* result) override;

 private:
  bool ask(const QString& title, const QString& text, QMessageBox::StandardButtons buttons);
  Window& window_;
  QPointer<QDialog> open_dialog_;
};

// The top-level widget of a window; forwards close requests to the window-event handlers.
class WindowHost : public QWidget {
  Q_OBJECT
 public:
  explicit WindowHost(Window& window) : window_(window) {}

  // Raises the window and asks the window system to make it the active one.
  void activate();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  Window& window_;
};

// Serves the embedded page set on the local origin.
class LocalSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  LocalSchemeHandler(PageSet pages, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), pages_(pages) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  PageSet pages_;
};

struct App::Poster {
  std::mutex mutex;
  QPointer<QObject> target;
  bool alive = true;
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    if (!alive || !target) return;
    QMetaObject::invokeMethod(target.data(), std::move(fn), Qt::QueuedConnection);
  }
  void close() {
    std::lock_guard lock(mutex);
    alive = false;
  }
};

struct App::Listener {
  std::uint64_t id;
  std::string event;
  std::string window_label;
  std::optional<std::string> target_label;  // listens only to emits aimed at this label
  QPointer<Bridge> bridge;
  std::string document;
  double handler;
};

// Registers the local scheme; must run before the Qt application exists.
void register_local_scheme();

}  // namespace tavrix
