/*
 * Turns a server URL and query values into the endpoint the signalling client connects to.
 * `make_signal_endpoint` treats ws and http as plain and wss and https as TLS, and refuses
 * fragments and user information. It splits the authority into host and port, accepts bracketed
 * IPv6 hosts, and defaults the port to 80 or 443. It then builds the Host header and a request
 * target: the URL's path plus /rtc, the URL's own query, then the encoded token, sdk and version
 * and the flag and protocol values.
 */
#include "media/livekit/signal_url.h"

#include <algorithm>
#include <cctype>

namespace tavrix::livekit {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Error bad_url(std::string_view url, std::string_view why) {
  return make_error("invalid LiveKit URL \"" + std::string(url) + "\": " + std::string(why));
}

}  // namespace

// Keeps unreserved characters and writes every other byte as uppercase %XX, so "a b/" becomes
// "a%20b%2F".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<SignalEndpoint> make_signal_endpoint(std::string_view url, const SignalQuery& query) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad_url(url, "no scheme");
  const std::string scheme = lower(url.substr(0, sep));
  SignalEndpoint ep;
  if (scheme == "ws" || scheme == "http") {
    ep.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    ep.tls = true;
  } else {
    return bad_url(url, "the scheme must be ws, wss, http or https");
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.find('#') != std::string_view::npos) return bad_url(url, "fragments are not allowed");
  // The authority ends at the first '/' or '?'. With neither, `path_and_query` is empty.
  const auto authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path_and_query =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return bad_url(url, "user information is not allowed");
  }

  std::string_view host;
  std::string_view port_text;
  // For "[::1]:7880" the host is "::1" and the port text is "7880". Text after ']' must begin with
  // ':'.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad_url(url, "unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad_url(url, "unexpected text after the IPv6 address");
      port_text = after.substr(1);
    }
  } else {
    // The last colon splits host and port, so "h:7880" gives "h" and "7880". Without a colon, the
    // whole authority is the host.
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return bad_url(url, "no host");

  const std::uint16_t default_port = ep.tls ? 443 : 80;
  ep.port = default_port;
  if (!port_text.empty()) {
    // Checking for at most five digits before `stoul` means it cannot throw. Port 0 and values
    // above 65535 are still refused.
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return bad_url(url, "invalid port");
    }
    const unsigned long value = std::stoul(std::string(port_text));
    if (value == 0 || value > 65535) return bad_url(url, "invalid port");
    ep.port = static_cast<std::uint16_t>(value);
  }
  ep.host = std::string(host);
  const std::string bracketed = host.find(':') != std::string_view::npos
                                    ? "[" + ep.host + "]"
                                    : ep.host;
  ep.host_header = ep.port == default_port ? bracketed : bracketed + ":" + std::to_string(ep.port);

  std::string_view path = path_and_query.substr(0, path_and_query.find('?'));
  std::string_view existing_query;
  if (const auto q = path_and_query.find('?'); q != std::string_view::npos) {
    existing_query = path_and_query.substr(q + 1);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  ep.target = std::string(path) + "/rtc?";
  // The URL's own query parameters come before the added ones, joined by '&'.
  if (!existing_query.empty()) {
    ep.target += std::string(existing_query);
    ep.target += '&';
  }
  ep.target += "access_token=" + percent_encode(query.token);
  ep.target += std::string("&auto_subscribe=") + (query.auto_subscribe ? "1" : "0");
  ep.target += "&sdk=" + percent_encode(query.sdk);
  ep.target += "&version=" + percent_encode(query.version);
  ep.target += "&protocol=" + std::to_string(query.protocol);
  return ep;
}

}  // namespace tavrix::livekit
