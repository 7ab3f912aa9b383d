#include "server/probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace tavrix {
namespace {

constexpr std::string_view kMarkerHeader = "x-orvane-server";

const char* const kPrepareFailed = "Не удалось подготовить проверку подключения.";
const char* const kTimedOut = "Сервер не ответил вовремя. Проверьте адрес и подключение.";
const char* const kUnreachable = "Сервер не найден или недоступен. Проверьте домен, IP-адрес и порт.";
const char* const kNotOurServer = "По этому адресу не найден сервер Orvane.";

std::string status_message(long status) {
  return "Сервер ответил с ошибкой " + std::to_string(status) + ". Проверьте указанный адрес.";
}

bool curl_ready() {
  // Thread-safe since libcurl 7.84; done once so that easy handles never race to do it lazily.
  // Never cleaned up: probes may run until the process ends.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// What the header callback learns of the answer. libcurl hands over the header block of every
// response it reads (interim 1xx ones too), each starting with its status line.
struct Answer {
  long status = 0;
  std::optional<std::string> marker;  // first value of X-Orvane-Server in the current block
  bool complete = false;              // the final response's header block has ended
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);

  if (line.starts_with("HTTP/")) {
    *answer = Answer{};
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      std::size_t i = space + 1;
      for (int digits = 0; digits < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++digits, ++i) {
        status = status * 10 + (line[i] - '0');
      }
      answer->status = status;
    }
    return length;
  }

  if (trim_blanks(line).empty()) {
    if (answer->status >= 200 || answer->status < 100) {
      // The final answer's headers are in; stopping here leaves its body unread, so a server
      // that is slow to send a body does not turn a good answer into a time-out.
      answer->complete = true;
      return 0;
    }
    return length;  // an interim 1xx answer; the real one follows
  }

  // A continuation line (leading blank) belongs to the previous header and names nothing.
  if (line.front() == ' ' || line.front() == '\t') return length;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  if (!answer->marker && equals_ignoring_ascii_case(line.substr(0, colon), kMarkerHeader)) {
    answer->marker = std::string(trim_blanks(line.substr(colon + 1)));
  }
  return length;
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the prepared transfer to its end. A stop request wakes the wait at once and ends the
// transfer: answers none then.
std::optional<CURLcode> perform_unless_stopped(CURL* h, std::stop_token stop) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  std::optional<CURLcode> outcome;
  {
    // Destroyed before the multi handle: it waits for a wake-up that is under way.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    while (!stop.stop_requested()) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        outcome = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        const CURLMsg* done = curl_multi_info_read(multi.get(), &left);
        outcome = done && done->msg == CURLMSG_DONE ? done->data.result : CURLE_FAILED_INIT;
        break;
      }
      // libcurl shortens the wait to its own next deadline (the time limits among them).
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        outcome = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  return outcome;
}

long whole_milliseconds_at_least_one(std::chrono::nanoseconds limit) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  // libcurl reads 0 as "no limit"; the smallest real limit is the closest to what was asked.
  return static_cast<long>(std::max<decltype(ms)>(ms, 1));
}

}  // namespace

Result<void> probe_server_health(std::string_view address, std::chrono::nanoseconds time_limit,
                                 std::stop_token stop) {
  std::string target(address);
  while (!target.empty() && target.back() == '/') target.pop_back();
  target += "/healthz";

  if (!curl_ready()) return make_error(kPrepareFailed);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return make_error(kPrepareFailed);
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  if (!headers) return make_error(kPrepareFailed);

  Answer answer;
  const long limit_ms = whole_milliseconds_at_least_one(time_limit);
  CURL* h = curl.get();
  bool prepared =
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      // A proxy's answer to CONNECT must not be mistaken for the server's.
      curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body) == CURLE_OK;
  if (!prepared) return make_error(kPrepareFailed);
  switch (curl_easy_setopt(h, CURLOPT_URL, target.c_str())) {
    case CURLE_OK: break;
    case CURLE_OUT_OF_MEMORY: return make_error(kPrepareFailed);
    default: return make_error(kUnreachable);
  }

  const std::optional<CURLcode> outcome = perform_unless_stopped(h, stop);
  // A stopped probe learnt nothing of the server: it is a check that did not complete, not a
  // server that is missing.
  if (!outcome) return make_error(kServerCheckInterrupted);
  if (!answer.complete) {
    return make_error(outcome == CURLE_OPERATION_TIMEDOUT ? kTimedOut : kUnreachable);
  }
  if (answer.status < 200 || answer.status > 299) return make_error(status_message(answer.status));
  if (answer.marker != "1") return make_error(kNotOurServer);
  return ok_result();
}

namespace {

struct LastAnswer {
  std::mutex mutex;
  std::string address;
  bool reachable = false;
  std::optional<std::chrono::steady_clock::time_point> at;
};

LastAnswer& last_answer() {
  static LastAnswer answer;
  return answer;
}

}  // namespace

bool is_saved_server_reachable(const ConfigFolder& folder, std::chrono::nanoseconds time_limit,
                               std::stop_token stop) {
  const std::string address = load_server_base_url(folder);
  const Result<void> outcome = probe_server_health(address, time_limit, stop);
  const bool reachable = outcome.ok();
  if (reachable || outcome.error() != kServerCheckInterrupted) {
    LastAnswer& last = last_answer();
    std::lock_guard lock(last.mutex);
    last.address = address;
    last.reachable = reachable;
    last.at = std::chrono::steady_clock::now();
  }
  return reachable;
}

std::optional<bool> recent_saved_server_reachability(const ConfigFolder& folder,
                                                     std::chrono::steady_clock::duration max_age) {
  const std::string address = load_server_base_url(folder);
  LastAnswer& last = last_answer();
  std::lock_guard lock(last.mutex);
  if (!last.at || last.address != address || std::chrono::steady_clock::now() - *last.at > max_age)
    return std::nullopt;
  return last.reachable;
}

}  // namespace tavrix
