#pragma once
// URL parsing as web browsers do it (the WHATWG URL rules), for the addresses the client meets:
// the special schemes (http, https, ws, wss, ftp, file) with host parsing, IDNA, IPv4 number forms
// and bracketed IPv6; other schemes with a host (the local page origin `orvane://localhost/...`);
// and URLs with an opaque path (`data:`, `mailto:`, `about:blank`).
//
// A parsed Url is a plain value: copy it freely; nothing in it is shared, so any thread may parse
// and read. Input is UTF-8; bytes that are not valid UTF-8 count as U+FFFD, as a browser would see
// them after decoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

class Url {
 public:
  enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

  // Parses `input` against an optional base URL; nothing when the text is not a URL.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  // The whole URL in its canonical text form.
  std::string href() const;

  // Lower-case scheme without the ":".
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // The host as serialised (domains lower-cased and in ASCII, IPv6 in brackets); none when the URL
  // has no host at all. A file URL has the empty host "".
  std::optional<std::string> host() const;
  HostKind host_kind() const { return host_kind_; }

  // The explicit port; a port equal to the scheme's default is never kept.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default port, else none.
  std::optional<std::uint16_t> effective_port() const;

  // The path as serialised: the opaque path itself, or "/"-joined segments ("" when there are none).
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }

  // Query and fragment without their "?" and "#"; none when absent (an empty one is "").
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool is_special() const;

  // The origin's serialisation: "scheme://host[:port]" for http, https, ws, wss and ftp (and for a
  // blob: URL holding one of http/https), "null" (an opaque origin) for everything else.
  std::string origin() const;

  // Editing, for callers that reduce a URL to less (e.g. to an origin): drops every path segment
  // (a special URL still serialises a single "/"), the query, the fragment.
  void clear_path();
  void clear_query() { query_.reset(); }
  void clear_fragment() { fragment_.reset(); }

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;  // serialised form
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme (80, 443, 21 ...); none for other schemes and for file.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True when both texts parse as URLs with the same scheme, the same serialised host (two URLs
// without a host count as equal) and the same effective port. User name, password, path, query
// and fragment do not matter.
bool same_origin(std::string_view a, std::string_view b);

// The domain-to-ASCII step of host parsing on its own (lower-casing, UTS #46 mapping, Punycode):
// none when the name is not a valid domain.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace tavrix
