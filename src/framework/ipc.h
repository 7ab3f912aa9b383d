#pragma once
// One page-to-native call as the framework hands it to a plugin or to the command handler, and
// the channel that settles the page's promise.
//
// Threads: an InvokeRequest is created on the event-loop thread and may be moved to any thread
// (asynchronous commands answer from a worker). Responder is safe to use from any thread; the
// answer is delivered to the page on the event-loop thread, and only the first answer counts.
// If the page is gone by then, or another document has replaced the one that asked, the answer is
// dropped.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrix {

class Responder {
 public:
  // Delivers (ok, text) to the page; installed by the framework.
  using Sink = std::function<void(bool ok, std::string text)>;

  Responder() = default;
  explicit Responder(Sink sink);

  // Resolves the page's promise with a JSON text (already serialised).
  void resolve_json(std::string json_text) const;
  // Rejects the page's promise with one string.
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct Shared {
    Sink sink;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Shared> shared_;
};

// The arguments of a call: normally the JSON args value; raw bytes when the page passed an
// ArrayBuffer or a typed array.
struct InvokeBody {
  bool is_bytes = false;
  nlohmann::json json;  // null when absent
  std::string bytes;
};

struct InvokeRequest {
  std::string command;        // exactly as the page sent it
  InvokeBody body;
  std::string window_label;   // the window holding the calling web view
  std::string webview_label;  // equals window_label: every window holds one web view
  std::string page_url;       // the address of the document that made the call
  Responder responder;
};

}  // namespace tavrix
