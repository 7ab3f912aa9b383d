#pragma once
// Where the signalling WebSocket goes: the server URL the page gives, turned into host, port and
// the request target `/rtc?access_token=…&…` that LiveKit servers accept.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrix::livekit {

struct SignalEndpoint {
  bool tls = false;        // wss (or https)
  std::string host;        // without brackets for IPv6 literals
  std::uint16_t port = 0;  // the scheme's default when the URL names none
  std::string target;      // path and query of the upgrade request
  std::string host_header; // host, plus ":port" when the port is not the default
};

struct SignalQuery {
  std::string token;
  bool auto_subscribe = true;
  std::string sdk;
  std::string version;
  int protocol = 0;
};

// Accepts ws, wss, http and https URLs (http maps to ws, https to wss), with or without a path
// prefix; `/rtc` is appended to the path. Query values are percent-encoded. A URL with user
// information, a fragment or no host is refused with a readable text.
Result<SignalEndpoint> make_signal_endpoint(std::string_view url, const SignalQuery& query);

// Percent-encodes everything except the URL-unreserved characters (RFC 3986).
std::string percent_encode(std::string_view text);

}  // namespace tavrix::livekit
