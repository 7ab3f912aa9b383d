// The engine's downloads: each one is judged by the handler the builder was given, written by the
// engine where the handler says, and followed until it ends.
#include <QApplication>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QPointer>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>

#include "framework/app.h"
#include "framework/window.h"

namespace tavrix {

// One line per download that was asked for, as debug lines on standard error: off unless
// QT_LOGGING_RULES switches on "tavrix.downloads.debug" (the end-to-end tests read them to know that
// a download was refused, which leaves nothing else to wait for).
Q_LOGGING_CATEGORY(lcDownloads, "tavrix.downloads", QtInfoMsg)

namespace {

// A download that moves slower than this for a whole period is given up: a server that stalls
// holds nothing for ever.
constexpr qint64 kLeastBytesPerPeriod = 60 * 1024;
constexpr auto kStallPeriod = std::chrono::seconds(60);
constexpr const char* kStalledText = "the download moved slower than 1 KiB/s for a minute";

constexpr const char* kBrokeOffText = "the download broke off";

// The engine's reason where it has a text of its own for it. Reasons without one (a server that
// sent less than it announced, say) are given "canceled by the user" by the engine, although
// nobody cancelled anything: those, and a download that ended without any reason, broke off.
std::string interrupt_text(const QWebEngineDownloadRequest& request) {
  const auto reason = request.interruptReason();
  const bool named = QMetaEnum::fromType<QWebEngineDownloadRequest::DownloadInterruptReason>().valueToKey(reason);
  if (!named || reason == QWebEngineDownloadRequest::NoReason || reason == QWebEngineDownloadRequest::UserCanceled)
    return kBrokeOffText;
  return request.interruptReasonString().toStdString();
}

}  // namespace

AppBuilder& AppBuilder::on_download(DownloadHandler handler) {
  reg_.download = std::move(handler);
  return *this;
}

struct App::RunningDownload {
  quint32 id = 0;
  std::filesystem::path file;
  QPointer<QWebEngineDownloadRequest> request;
  std::function<void(const DownloadEnd&)> on_end;
  std::vector<QMetaObject::Connection> connections;
  std::unique_ptr<QTimer> stall_check = std::make_unique<QTimer>();
  qint64 bytes_at_check = 0;
  bool ended = false;
  void unbind() {
    stall_check->stop();
    for (const auto& connection : connections) QObject::disconnect(connection);
    connections.clear();
  }
  void end(const DownloadEnd& how) {
    if (ended) return;
    ended = true;
    unbind();
    auto told = std::move(on_end);
    if (told) told(how);
  }
};

// Follows `request` for the running download: the engine asks anew, with a request object of its
// own, each time it resumes a download whose connection broke off; the latest one is followed.
void App::follow_download(const std::shared_ptr<RunningDownload>& running, QWebEngineDownloadRequest* request) {
  running->unbind();
  running->request = request;
  // A page saved from the context menu stays one file: the engine's complete form would put a
  // folder of its parts beside it.
  if (request->isSavePageDownload()) request->setSavePageFormat(QWebEngineDownloadRequest::MimeHtmlSaveFormat);
  request->setDownloadDirectory(QString::fromStdString(running->file.parent_path().string()));
  request->setDownloadFileName(QString::fromStdString(running->file.filename().string()));
  auto finish = [this, running](const DownloadEnd& how) {
    std::erase(downloads_, running);
    ended_downloads_.insert(running->id);
    running->end(how);
  };
  running->connections.push_back(QObject::connect(
      request, &QWebEngineDownloadRequest::stateChanged, qt_.get(),
      [request, finish](QWebEngineDownloadRequest::DownloadState state) {
        qCDebug(lcDownloads) << "download" << request->id() << "is" << state << "reason"
                             << static_cast<int>(request->interruptReason()) << request->interruptReasonString();
        switch (state) {
          case QWebEngineDownloadRequest::DownloadCompleted:
            finish({DownloadEnd::Kind::Completed, {}});
            break;
          case QWebEngineDownloadRequest::DownloadInterrupted: {
            // The engine has given up resuming it; its partial state goes.
            DownloadEnd how{DownloadEnd::Kind::Failed, interrupt_text(*request)};
            request->cancel();
            finish(how);
            break;
          }
          case QWebEngineDownloadRequest::DownloadCancelled:
            finish({DownloadEnd::Kind::Failed, interrupt_text(*request)});
            break;
          default:
            break;
        }
      }));
  // The engine destroys a request with its profile; one that goes without an end is a failure.
  running->connections.push_back(QObject::connect(request, &QObject::destroyed, qt_.get(), [finish] {
    finish({DownloadEnd::Kind::Failed, "the download was dropped"});
  }));
  running->bytes_at_check = request->receivedBytes();
  running->connections.push_back(
      QObject::connect(running->stall_check.get(), &QTimer::timeout, qt_.get(), [running, finish] {
        QWebEngineDownloadRequest* current = running->request;
        if (!current) return;
        const qint64 bytes = current->receivedBytes();
        if (bytes - running->bytes_at_check >= kLeastBytesPerPeriod) {
          running->bytes_at_check = bytes;
          return;
        }
        finish({DownloadEnd::Kind::Failed, kStalledText});
        current->cancel();
      }));
  running->stall_check->start(kStallPeriod);
  request->accept();
}

void App::download_requested(QWebEngineDownloadRequest* request) {
  const QString url = request->url().toString(QUrl::FullyEncoded);
  for (const auto& running : downloads_) {
    if (running->id != request->id()) continue;
    qCDebug(lcDownloads) << "download resumed:" << url;
    follow_download(running, request);
    return;
  }
  // The engine may still try to resume a download that has ended here (it failed, or was given up).
  if (ended_downloads_.contains(request->id())) {
    qCDebug(lcDownloads) << "download refused (it has ended):" << url;
    request->cancel();
    return;
  }
  Window* window = nullptr;
  for (const auto& w : windows_)
    if (w->page() == request->page()) window = w.get();
  if (!window || !reg_.download) {
    qCDebug(lcDownloads) << "download refused (no window of the client asked for it):" << url;
    request->cancel();
    return;
  }
  DownloadAsked asked;
  asked.url = url.toStdString();
  asked.suggested_name = request->suggestedFileName().toStdString();
  asked.document_url = window->committed_url();
  const Provenance::Download whose = window->download_asked(request->url());
  asked.user_initiated = whose.user_initiated;
  asked.source = whose.source;
  std::optional<DownloadPlan> plan = reg_.download(*window, asked);
  if (!plan) {
    qCDebug(lcDownloads) << "download refused in window" << QString::fromStdString(window->label())
                         << "user:" << asked.user_initiated << "document:"
                         << QString::fromStdString(asked.document_url) << "url:" << url;
    request->cancel();
    return;
  }
  qCDebug(lcDownloads) << "download accepted in window" << QString::fromStdString(window->label())
                       << "user:" << asked.user_initiated << "url:" << url;
  auto running = std::make_shared<RunningDownload>();
  running->id = request->id();
  running->file = plan->file;
  running->on_end = std::move(plan->on_end);
  downloads_.push_back(running);
  follow_download(running, request);
}

void App::stop_downloads() {
  auto running = std::move(downloads_);
  downloads_.clear();
  for (const auto& download : running) {
    QPointer<QWebEngineDownloadRequest> request = download->request;
    download->end({DownloadEnd::Kind::Stopped, {}});
    if (request) request->cancel();
  }
}

}  // namespace tavrix
