/*
 * Fetches the update manifest and the package over libcurl, decides whether an update is offered,
 * and hands a package that passed its signature check to the install step. Updater::check tries
 * the configured endpoints in order, each through http_get with the manifest limits; only a
 * transport failure or a status outside 200–299 other than 204 moves on to the next endpoint, so
 * any 2xx or 204 answer ends the check whatever its manifest holds. read_manifest turns the JSON
 * body into an UpdateRecord that carries a copy of the settings, so download_and_install and
 * verify_and_install need nothing but that record. Each request has its own Transfer that the
 * header, body and progress callbacks share through libcurl's user pointers.
 */
#include "updater/updater.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "updater/install.h"
#include "updater/minisign.h"
#include "base/semver.h"

namespace tavrix::updater {
namespace {

// Sent as the User-Agent of every request, with build::kVersion appended after the slash.
std::string user_agent() { return std::string("tavrix-updater/") + build::kVersion; }

// The static's initialiser runs on the first call only, even when several threads arrive together,
// so curl_global_init runs once per process.
void curl_global() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ready;
}

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
// which it does not accept.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string scheme_of(const std::string& url) {
  size_t colon = url.find(':');
  return colon == std::string::npos ? std::string() : lower(url.substr(0, colon));
}

// Shared by on_header, on_body and on_progress; it lives in http_get's frame and is returned only
// after curl_easy_cleanup, so no callback can reach it once it has moved.
struct Transfer {
  CURL* curl = nullptr;
  long status = 0;
  // The last valid Content-Length of the current header block, or empty when none was sent or it
  // did not parse; on_chunk receives it as the expected total.
  std::optional<std::uint64_t> content_length;
  std::string body;
  const ChunkCallback* on_chunk = nullptr;
  std::uint64_t max_bytes = 0;
  // Set by on_body when the cap stopped the transfer, because libcurl reports that only as a
  // failed write.
  bool too_large = false;
  std::stop_token stop;
};

// How one request is bounded: the manifest by a whole-request limit, the package by a speed floor.
struct RequestLimits {
  std::chrono::milliseconds connect;
  // Empty means no whole-request timeout, as for the package.
  std::optional<std::chrono::milliseconds> total;
  std::uint32_t floor_bytes_per_second = 0;
  // A zero window leaves libcurl's low-speed check off, since http_get sets it only when the
  // window is positive.
  std::chrono::seconds floor_window{0};
  std::uint64_t max_bytes = 0;
  // The error returned when either size check trips, so the caller can tell a manifest that is too
  // large from a package that is.
  const char* too_large_text = "";
};

// The manifest gets a connect limit, a whole-request timeout and a size cap, but no speed floor.
RequestLimits manifest_limits(const TransferLimits& l) {
  return {l.connect, l.manifest_total, 0, std::chrono::seconds(0), l.manifest_max_bytes, kUpdateManifestTooLarge};
}

// The package has no total timeout; with the defaults it ends only after 60 s below 1024 bytes per
// second, or when it passes 512 MiB.
RequestLimits package_limits(const TransferLimits& l) {
  return {l.connect, std::nullopt, l.package_floor_bytes_per_second, l.package_floor_window, l.package_max_bytes,
          kUpdatePackageTooLarge};
}

// Called by libcurl about once a second even while nothing arrives, so a stop request is seen
// on a stalled connection too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which http_get turns
  // into kUpdateRequestStopped.
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Called once per header line, status line included; any return other than size * n makes libcurl
// abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line starts a new header block (e.g. after "100 Continue").
  if (line.rfind("HTTP/", 0) == 0) t->content_length.reset();
  size_t colon = line.find(':');
  // Header names are case-insensitive, so the name is lower-cased before the compare.
  if (colon != std::string_view::npos && lower(std::string(line.substr(0, colon))) == "content-length") {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    // Leading blanks and trailing CR, LF and blanks are trimmed, so "Content-Length: 1234\r\n"
    // leaves "1234".
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
      v.remove_suffix(1);
    std::uint64_t value = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // Only a value made wholly of digits that fits in 64 bits is kept; "12abc", an empty value or
    // an overflow clears the length, and on_chunk then gets no total.
    if (!v.empty() && ec == std::errc() && p == v.data() + v.size())
      t->content_length = value;
    else
      t->content_length.reset();
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long status = 0;
  // The response code is read on every call, so the body of an error response is consumed without
  // counting toward max_bytes, and the caller reports the status rather than a size error.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // An error page is not the package: it is neither kept nor reported as progress.
  if (status < 200 || status > 299) return len;
  // With the 1 MiB manifest cap (1,048,576), 1,048,000 stored bytes plus a 1,000-byte piece make
  // 1,049,000 and stop the request; a body that reaches the cap exactly is still accepted.
  if (t->body.size() + len > t->max_bytes) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, len);
  // on_chunk is null for the manifest request, and an empty std::function is skipped as well.
  if (t->on_chunk && *t->on_chunk && len > 0) (*t->on_chunk)(len, t->content_length);
  return len;
}

// One GET with the settings both requests share: https only, redirects only to https, the
// system's certificate checks untouched.
Result<Transfer> http_get(const std::string& url, const char* accept, const ChunkCallback* on_chunk,
                          bool allow_insecure, const RequestLimits& limits, std::stop_token stop) {
  // A stop requested earlier costs no connection.
  if (stop.stop_requested()) return make_error(kUpdateRequestStopped);
  curl_global();
  CURL* curl = curl_easy_init();
  if (!curl) return make_error("failed to start the HTTP client");
  Transfer t;
  t.curl = curl;
  t.on_chunk = on_chunk;
  t.max_bytes = limits.max_bytes;
  t.stop = stop;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, (std::string("Accept: ") + accept).c_str());
  const std::string ua = user_agent();
  // libcurl writes into errbuf during curl_easy_perform, so it must stay in this frame until that
  // call returns.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, ua.c_str());
  // At most 10 redirects are followed, and the protocol list below applies to every hop, so an
  // https request cannot be redirected to plain http unless insecure transport is allowed.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  const char* protocols = allow_insecure ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Keeps libcurl from using signals for its timeouts, as is required when it runs off the main
  // thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off by default; turning them on is what lets on_progress see the stop
  // token.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (limits.total) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total->count()));
  // libcurl aborts once the rate stays below floor_bytes_per_second for floor_window seconds.
  if (limits.floor_window.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.floor_bytes_per_second));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.floor_window.count()));
  }
  // A length announced beyond the cap ends the request before the body; the write callback
  // catches a body that comes without one.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  CURLcode rc = curl_easy_perform(curl);
  // Read before cleanup, since the handle is gone afterwards; after redirects this is the last
  // response's code.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return make_error(kUpdateRequestStopped);
  // This check must come before the generic branch: a 0 returned by on_body surfaces as a failed
  // write, which would otherwise be reported as a network error.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return make_error(limits.too_large_text);
  if (rc != CURLE_OK) {
    // Uses libcurl's detailed message when it wrote one, and the generic text for the code
    // otherwise.
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return make_error("error sending request for url (" + url + "): " + detail);
  }
  // A non-2xx status is not an error at this level; each caller decides what it means.
  return t;
}

Result<UpdateRecord> read_manifest(const std::string& body, const UpdaterSettings& settings) {
  // Parses with exceptions off, so an unreadable body gives a discarded value instead of throwing.
  nlohmann::json m = nlohmann::json::parse(body, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return make_error("the update manifest is not valid JSON");
  // A field counts only when it is present and a string; a number or null counts as missing.
  auto text = [&](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  UpdateRecord r;
  auto version = text(m, "version");
  if (!version) return make_error("the update manifest has no `version`");
  r.version = *version;
  r.notes = text(m, "notes");
  r.pub_date = text(m, "pub_date");
  const nlohmann::json* source = &m;
  // When there is a platforms object, url and signature come only from this platform's entry, and
  // any top-level ones are ignored.
  if (auto p = m.find("platforms"); p != m.end()) {
    if (!p->is_object()) return make_error("the update manifest's `platforms` is not an object");
    auto entry = p->find(platform_key());
    if (entry == p->end() || !entry->is_object())
      return make_error("the update manifest offers no package for platform " + platform_key());
    source = &*entry;
  }
  auto url = text(*source, "url");
  auto sig = text(*source, "signature");
  if (!url) return make_error("the update manifest has no package `url`");
  if (!sig) return make_error("the update manifest has no package `signature`");
  r.download_url = *url;
  r.signature = *sig;
  // The record carries a copy of the settings, so the later download and install need no Updater.
  r.current_version = settings.current_version;
  r.settings = settings;
  return r;
}

}  // namespace

std::string platform_key() {
  utsname u{};
  // Uses uname's machine field, e.g. "linux-aarch64"; if uname fails, the key falls back to
  // "linux-x86_64".
  std::string arch = uname(&u) == 0 ? u.machine : "x86_64";
  return "linux-" + arch;
}

Result<void> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  // Every URL is checked before anything is assigned, so a rejected list leaves the previous
  // endpoints in place.
  if (!settings_.allow_insecure_transport) {
    for (const auto& u : urls)
      if (scheme_of(u) != "https")
        return make_error("The configured updater endpoint must use a secure protocol like `https`.");
  }
  settings_.endpoints = std::move(urls);
  return {};
}

Result<Updater> UpdaterBuilder::build() const {
  if (settings_.endpoints.empty()) return make_error("Updater does not have any endpoints set.");
  if (settings_.pubkey.empty()) return make_error("this build of the client has no update signing key");
  // The key is parsed here only so that a build with an unreadable key is refused early;
  // verify_and_install parses it again from the settings.
  if (auto key = parse_minisign_public_key(settings_.pubkey); !key) return make_error(key.error());
  return Updater(settings_);
}

Result<std::optional<UpdateRecord>> Updater::check(std::stop_token stop) const {
  // Returned only when no endpoint gave a final answer; each failure overwrites it, so the last
  // endpoint's reason is the one reported.
  std::string last_error = "Could not fetch a valid release JSON from the remote";
  for (const auto& endpoint : settings_.endpoints) {
    auto t = http_get(endpoint, "application/json", nullptr, settings_.allow_insecure_transport,
                      manifest_limits(settings_.limits), stop);
    // A stop ends the whole check instead of moving on to the next endpoint.
    if (!t && t.error() == kUpdateRequestStopped) return make_error(t.error());
    if (!t) {
      last_error = t.error();
      continue;
    }
    // 204 means the server offers nothing: no update, and the body is not read.
    if (t->status == 204) return std::optional<UpdateRecord>();
    if (t->status < 200 || t->status > 299) {
      last_error = "update manifest request failed with status: " + http_status_text(t->status);
      continue;
    }
    // A 2xx answer is final, so a bad manifest or version is an error here, not a reason to try
    // the next endpoint.
    auto record = read_manifest(t->body, settings_);
    if (!record) return make_error(record.error());
    auto offered = parse_semver(record->version);
    if (!offered) return make_error("the update manifest's version is not a semantic version: " + record->version);
    auto current = parse_semver(settings_.current_version);
    if (!current) return make_error("the running version is not a semantic version: " + settings_.current_version);
    // Only a strictly greater version is offered; a manifest naming the running version gives no
    // update.
    if (*offered > *current) return std::optional<UpdateRecord>(std::move(record).value());
    return std::optional<UpdateRecord>();
  }
  return make_error(last_error);
}

Result<void> download_and_install(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                  const FinishCallback& on_finish, std::stop_token stop) {
  // The URL comes from the manifest, so its scheme is checked here again; http_get's protocol list
  // governs any redirects.
  if (!update.settings.allow_insecure_transport && scheme_of(update.download_url) != "https")
    return make_error("The update package URL must use a secure protocol like `https`.");
  auto t = http_get(update.download_url, "application/octet-stream", &on_chunk,
                    update.settings.allow_insecure_transport, package_limits(update.settings.limits), stop);
  if (!t) return make_error(t.error());
  // A stop that arrives just after the transfer completed still cancels before verification and
  // install.
  if (stop.stop_requested()) return make_error(kUpdateRequestStopped);  // the client is going away
  if (t->status < 200 || t->status > 299)
    return make_error("Download request failed with status: " + http_status_text(t->status));
  // Runs once the whole 2xx body has arrived but before verification, so it can fire for a package
  // that then fails its signature check.
  if (on_finish) on_finish();
  return verify_and_install(update, t->body);
}

// The signature is checked over the whole package in memory; install_package is reached only when
// verify_minisign succeeds.
Result<void> verify_and_install(const UpdateRecord& update, const std::string& package) {
  auto key = parse_minisign_public_key(update.settings.pubkey);
  if (!key) return make_error(key.error());
  auto sig = parse_minisign_signature(update.signature);
  if (!sig) return make_error(sig.error());
  if (auto ok = verify_minisign(*key, *sig, package); !ok) return ok;
  return install_package(package, update.settings);
}

std::string http_reason_phrase(long status) {
  // The reason phrases of the IANA HTTP status code registry, in its current wording (RFC 9110:
  // 413 "Content Too Large", 422 "Unprocessable Content"). 306 and 418 are reserved there as
  // "(Unused)" and 104 only held a temporary entry: they name no status, so they have no phrase.
  // 510 is listed as obsoleted but keeps its phrase.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Any other code, such as 599, gets an empty phrase, and http_status_text then shows the
    // number alone.
    default: return "";
  }
}

std::string http_status_text(long status) {
  std::string text = std::to_string(status);
  if (std::string phrase = http_reason_phrase(status); !phrase.empty()) text += " " + phrase;
  return text;
}

}  // namespace tavrix::updater
