// Calls whose arguments cross from the page in pieces: a downloaded file's Base64 can be most of
// a gigabyte, and the web channel turns one large message into several whole copies of it on the
// event loop. The channel script (page_api/channel.js) sends such arguments as an upload instead.
#include "config/access.h"
#include "config/call_arguments.h"
#include "framework/app.h"
#include "framework/internal.h"

#include <QTimer>

#include <new>
#include <optional>

namespace tavrix {

namespace {

// Refusal text for a call announced while another call's upload is still held; a bridge holds at
// most one upload at a time.
std::string upload_busy_text(std::string_view command) {
  return "Command " + std::string(command) +
         " refused: the arguments of another call of the page are still arriving";
}

}  // namespace

// One call whose arguments are still arriving. Pieces and cancels must name the same document and
// id, and the admitted request waits here with its responder until the last piece arrives.
struct Bridge::Upload {
  std::string document;
  std::string id;
  InvokeRequest request;
  // False only when the announced kind is "bytes"; the collected text is then Base64-decoded into
  // raw bytes rather than taken as JSON.
  bool is_json;
  CallArgumentsText text;
};

// The single-shot stall timer is restarted at each accepted piece, so it fires only after
// kUploadStallSeconds pass with no progress.
Bridge::Bridge(App& app, Window& window) : app_(app), window_(window), upload_stall_(new QTimer(this)) {
  upload_stall_->setSingleShot(true);
  upload_stall_->setInterval(kUploadStallSeconds * 1000);
  QObject::connect(upload_stall_, &QTimer::timeout, this, [this] {
    if (!upload_) return;
    // Moved out before rejecting, so upload_ is already empty whatever the responder does.
    auto stalled = std::move(upload_);
    stalled->request.responder.reject(upload_stalled_text(stalled->request.command));
  });
}
Bridge::~Bridge() = default;

void Bridge::drop_upload() {
  // Discards the held upload without answering its responder; the timer is stopped so it does not
  // fire for an empty slot.
  upload_.reset();
  upload_stall_->stop();
}

bool Bridge::upload(const QString& document, const QString& id, const QString& command,
                    const QString& kind, double size) {
  const std::string name = command.toStdString();
  auto request = app_.admit_call(*this, window_, document.toStdString(), id.toStdString(), name);
  if (!request) return false;
  // The announced size alone can refuse the call before any of it crosses.
  if (!(size >= 0) || size > static_cast<double>(kMaxCallBodyBytes)) {
    request->responder.reject(body_too_large_text(name));
    return false;
  }
  if (upload_) {
    request->responder.reject(upload_busy_text(name));
    return false;
  }
  // Any kind other than "bytes", including an unknown one, is collected as JSON.
  const bool is_json = kind != QLatin1String("bytes");
  // The cast is safe here: size was checked to lie between 0 and kMaxCallBodyBytes.
  CallArgumentsText text(name, is_json, static_cast<std::size_t>(size));
  upload_ = std::make_unique<Upload>(Upload{document.toStdString(), id.toStdString(),
                                            std::move(*request), is_json, std::move(text)});
  upload_stall_->start();
  return true;
}

bool Bridge::append(const QString& document, const QString& id, const QString& piece, bool last) {
  // A piece for any call other than the held one is ignored and leaves that upload untouched.
  if (!upload_ || upload_->document != document.toStdString() || upload_->id != id.toStdString())
    return false;
  std::optional<std::string> refusal;
  try {
    const QByteArray bytes = piece.toUtf8();
    refusal = upload_->text.append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  } catch (const std::bad_alloc&) {
    refusal = no_memory_for_arguments_text(upload_->request.command);
  }
  // A refusal from the text or from running out of memory ends the upload and rejects its call.
  if (refusal) {
    auto refused = std::move(upload_);
    upload_stall_->stop();
    refused->request.responder.reject(*refusal);
    return false;
  }
  if (!last) {
    // Restarted for each accepted piece that is not the last.
    upload_stall_->start();
    return true;
  }

  auto done = std::move(upload_);
  upload_stall_->stop();
  InvokeRequest request = std::move(done->request);
  // The server address in effect may have changed while the pieces came.
  if (auto refusal = app_.admission_refusal(*this, window_, done->document, request.command)) {
    request.responder.reject(*refusal);
    return false;
  }
  try {
    if (done->is_json) {
      request.body.json = done->text.take_json();
    } else {
      const std::string text = done->text.take_text();
      // fromRawData does not copy, so text must outlive raw; both end with this block.
      const auto raw = QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size()));
      request.body.is_bytes = true;
      request.body.bytes = QByteArray::fromBase64(raw).toStdString();
    }
  } catch (const std::bad_alloc&) {
    done.reset();
    request.responder.reject(no_memory_for_arguments_text(request.command));
    return false;
  }
  // Frees the collected text before routing, so it is not held while the call runs.
  done.reset();
  app_.route_call(std::move(request), *this, window_);
  return true;
}

void Bridge::cancel(const QString& document, const QString& id) {
  if (!upload_ || upload_->document != document.toStdString() || upload_->id != id.toStdString())
    return;
  auto cancelled = std::move(upload_);
  upload_stall_->stop();
  // A cancel answers with the same text as a stall.
  cancelled->request.responder.reject(upload_stalled_text(cancelled->request.command));
}

}  // namespace tavrix
