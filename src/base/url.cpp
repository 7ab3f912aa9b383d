/*
 * Parses URL strings into Url values by a state machine that follows the URL Standard's basic
 * parser, and serializes them back to text. Url::parse strips and cleans the input, then hands it
 * to a UrlParser, which walks it one byte at a time with a state and a shared buffer and fills the
 * Url's fields as each part ends. Hosts go through parse_host, which picks IPv6, opaque, IPv4 or
 * domain parsing; domains are mapped with ICU's UTS #46 functions. Components are percent-encoded
 * byte by byte with one encode set per part. The Url accessors, href, origin and same_origin read
 * those fields back.
 */
#include "base/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstring>

#include "base/text.h"

namespace tavrix {

namespace {

// The special schemes with their default ports; "file" has -1 because it has no default port, and
// default_port skips it.
constexpr std::array<std::pair<std::string_view, int>, 6> kSpecialSchemes{{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

bool special_scheme(std::string_view scheme) {
  for (const auto& [name, port] : kSpecialSchemes)
    if (name == scheme) return true;
  return false;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Only meaningful after is_hex has accepted `c`; other letters give values past 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// ---- percent-encode sets ----
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every byte outside printable ASCII is in every set, so all bytes of a multi-byte UTF-8 sequence
// are escaped together and no set can split one.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

// Input is valid UTF-8 by the time it gets here, so encoding byte by byte equals encoding the
// code point's UTF-8 bytes: every byte of a multi-byte sequence is in every set.
void percent_encode(std::string& out, char c, EncodeSet set) {
  // Example: 'é' arrives as bytes 0xC3 0xA9, which give "%C3" and "%A9" in two calls.
  const auto b = static_cast<unsigned char>(c);
  if (in_set(b, set)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  } else {
    out += c;
  }
}

// Reserves only the input size; escaped bytes grow the string to as much as three times that.
std::string percent_encode_all(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) percent_encode(out, c, set);
  return out;
}

// Decodes only a '%' followed by two hex digits, in either case; any other '%' is copied as it is,
// so "%4" stays "%4" while "%41" becomes "A". The result may hold invalid UTF-8 or NUL bytes.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // `i + 2 < s.size()` makes sure both digits exist before reading them.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts ----
bool forbidden_host_char(unsigned char c) {
  // '%' is not in this list, so an opaque host keeps its escapes; domains reject '%' through
  // forbidden_domain_char, after decoding.
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds the rest of the C0 controls, '%' and DEL, which domains may not contain even though opaque
// hosts may.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Rejects any forbidden byte, then escapes controls and non-ASCII bytes; an empty input gives an
// empty string, which parse_host reports as an empty host.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
  return percent_encode_all(input, EncodeSet::C0Control);
}

// Parses the text between the brackets into eight 16-bit pieces. `compress` is the piece index
// where "::" appeared; pieces read after it are shifted to the end at the close. Example "1::2":
// piece 0 is 1, the "::" sets compress to 2, 2 lands in piece 2, and the shift moves it to piece
// 7, giving 1,0,0,0,0,0,0,2.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Reading past the end yields NUL, which matches neither ':' nor a hex digit, so the leading
  // "::" test needs no length checks.
  auto at = [&](std::size_t i) { return i < n ? input[i] : '\0'; };
  // A leading ':' must be the start of "::"; a lone one fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (p < n) {
    // Nine pieces are never allowed.
    if (piece_index == 8) return std::nullopt;
    if (input[p] == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits make a piece; a fifth digit is not consumed and then fails as an
    // unexpected character.
    while (length < 4 && p < n && is_hex(input[p])) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(input[p]));
      ++p;
      ++length;
    }
    // A '.' turns the digits just read into the start of a dotted IPv4 tail, so the pointer goes
    // back over them and they are reread as decimal.
    if (p < n && input[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The IPv4 tail fills two pieces, so it must start at piece 6 or earlier.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= n || !is_digit(input[p])) return std::nullopt;
        while (p < n && is_digit(input[p])) {
          const int number = input[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // The IPv4 tail must have exactly four numbers, each 0 to 255 with no leading zero; it
      // always ends the address.
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (p < n && input[p] == ':') {
      ++p;
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // With "::" the missing pieces are zeros; without it all eight pieces must have been given.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      // Swaps from the right, moving the pieces after `compress` to the end and the zeros they
      // held to the middle.
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// Writes lowercase hex without leading zeros inside brackets; best_len starting at 1 means a lone
// zero piece is never compressed. Example 0,0,1,0,0,0,2,0 gives "[0:0:1::2:0]", because the run at
// piece 3 is longer than the run at piece 0.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A run that starts at piece 0 writes "::"; elsewhere the previous piece already wrote one ':',
  // so one more is enough.
  std::string out = "[";
  // After the compressed run, its zero pieces are skipped until the first nonzero piece.
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[5];
    int len = 0;
    bool started = false;
    // A zero digit is written only once a nonzero digit came before it, or at the last nibble, so
    // 0 gives "0" and 0x00ab gives "ab".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (a[i] >> shift) & 0xF;
      if (d || started || shift == 0) {
        buf[len++] = kHex[d];
        started = true;
      }
    }
    out.append(buf, static_cast<std::size_t>(len));
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One IPv4 number: decimal, octal with a leading 0, hexadecimal with 0x. Values past 2^32 are
// capped (any such value fails the caller anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part (as in "1..2") fails the whole IPv4 parse.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x7f" reads as 127 and "010" as 8; a lone "0" is decimal because the octal prefix needs a
  // second character.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x", or a "0" prefix with nothing after it, counts as 0.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned d;
    if (radix == 16 && is_hex(c)) {
      d = static_cast<unsigned>(hex_value(c));
    } else if (radix != 16 && is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      d = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    // Capping keeps `value * radix` from overflowing 64 bits; the capped value is still above
    // every limit parse_ipv4 accepts.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Always returns at least one part: "" gives [""], "a." gives ["a", ""] and "a..b" gives ["a", "",
// "b"]. Callers rely on this when they call back().
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain must be parsed as IPv4: the last label, ignoring one trailing empty
// label, is all decimal digits or "0x" followed by hex digits. "example.com" is not; "1.2.3.4."
// and "foo.0x1f" are.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  // A digit-free label reaches here; "0x" with no digits also counts as a number.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is allowed: "1.2.3.4." has four numbers.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every number but the last is one octet.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills the bytes left over: with three numbers it must be below 2^16. Example
  // "192.168.1": 1 is below 65536 and the result is 192.168.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  // Earlier numbers take the top bytes in order; "0x7f.1" gives 127 << 24 plus 1, that is
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

const UIDNA* uts46() {
  // Options as the URL rules ask: non-transitional, bidi and joiner checks, no STD3 rules.
  // A UIDNA is immutable once opened and may be shared between threads.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    // On failure the pointer stays null and domain_to_ascii then rejects every domain that needs
    // mapping.
    return U_FAILURE(status) ? nullptr : made;
  }();
  return idna;
}

// A parsed host: its kind and its serialized text.
struct ParsedHost {
  Url::HostKind kind;
  std::string text;
};

// `opaque` is true for non-special schemes, whose hosts are kept as escaped text instead of being
// mapped to a domain or an IPv4 address.
std::optional<ParsedHost> parse_host(std::string_view input, bool opaque) {
  // "[" alone fails on the closing-bracket test, since its last character is '['.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return ParsedHost{Url::HostKind::Ipv6, serialize_ipv6(*address)};
  }
  if (opaque) {
    auto host = parse_opaque_host(input);
    if (!host) return std::nullopt;
    return ParsedHost{host->empty() ? Url::HostKind::Empty : Url::HostKind::Opaque, std::move(*host)};
  }
  // Domains are decoded before mapping, so "ex%61mple.com" becomes "example.com"; invalid UTF-8
  // left by decoding becomes U+FFFD, which ICU then reports as an error.
  const std::string domain = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // The IPv4 test is made on the mapped ASCII form, so a full-width digit that maps to an ASCII
  // digit is still seen as a number.
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return ParsedHost{Url::HostKind::Ipv4, serialize_ipv4(*address)};
  }
  return ParsedHost{Url::HostKind::Domain, std::move(*ascii)};
}

// Accepts both "C:" and "C|"; the parser later rewrites the '|' to ':' in path segments.
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  // "C:x" is not a drive letter start; only the end of input or a delimiter may follow.
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
// "%2e" in either case stands for a dot, so "%2E%2e" is a double-dot segment.
bool single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

}  // namespace

// Returns the lowercased ASCII form of a domain, or nothing when mapping fails, the result is
// empty or holds a forbidden byte.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool needs_uts46 = false;
  for (char c : domain) needs_uts46 = needs_uts46 || static_cast<unsigned char>(c) >= 0x80;
  // Pure ASCII with no "xn--" label skips ICU and is only lowercased; Punycode labels still need
  // ICU to be checked.
  if (!needs_uts46) {
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && ieq(label.substr(0, 4), "xn--")) needs_uts46 = true;
  }
  std::string result;
  if (!needs_uts46) {
    result.reserve(domain.size());
    for (char c : domain) result += lower(c);
  } else {
    const UIDNA* idna = uts46();
    // The size bound keeps both the int32_t casts and the buffer size below 2^31.
    if (!idna || domain.size() > 0x7FFFFFF) return std::nullopt;
    // Four output bytes per input byte plus slack fits most mappings at once; when ICU reports
    // overflow, `len` is the size it needs and the second attempt uses len + 1.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.assign(static_cast<std::size_t>(len) + 1, '\0');
        continue;
      }
      if (U_FAILURE(status)) return std::nullopt;
      // Length limits and hyphen placement are not checked by the URL rules.
      const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      // Any other error bit, such as bad Punycode or a bidi violation, rejects the domain.
      if ((info.errors & ~ignored) != 0) return std::nullopt;
      out.resize(static_cast<std::size_t>(len));
      result = std::move(out);
      break;
    }
  }
  // Empty input, or a name that maps to nothing, fails here; so does "a b", because the space is
  // forbidden.
  if (result.empty()) return std::nullopt;
  for (char c : result)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  return result;
}

// Only http, https, ws, wss and ftp have one.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& [name, port] : kSpecialSchemes)
    if (name == scheme && port >= 0) return static_cast<std::uint16_t>(port);
  return std::nullopt;
}

// Runs one parse over `in_` against an optional base. Each run call uses the members it starts
// with, so one UrlParser serves one parse.
class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::optional<Url> run();

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
    File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
  };

  // The character at `p_`, or kEof past the end.
  static constexpr int kEof = -1;
  // Bytes are returned as 0 to 255 so none can equal kEof.
  int c() const { return p_ < static_cast<long>(in_.size()) ? static_cast<unsigned char>(in_[p_]) : kEof; }
  // The input after the current byte, used to look one character ahead.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < in_.size() ? std::string_view(in_).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    const auto at = static_cast<std::size_t>(p_);
    return at < in_.size() ? std::string_view(in_).substr(at) : std::string_view();
  }
  bool special() const { return special_scheme(url_.scheme_); }
  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 && normalized_windows_drive_letter(url_.path_[0])) return;
    if (!url_.path_.empty()) url_.path_.pop_back();
  }
  bool set_host(const std::optional<ParsedHost>& host) {
    if (!host) return false;
    url_.host_kind_ = host->kind;
    url_.host_ = host->text;
    return true;
  }
  // Copies credentials, host and port but not the path or query, which each caller handles itself.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::string in_;
  const Url* base_;
  Url url_;
  // Signed because states step back to -1 to reread from the start.
  long p_ = 0;
};

// One loop turn handles one byte. A state that sets `--p_` hands the same byte to its next state,
// because the loop's ++p_ undoes it. The byte past the end is handled once as kEof; if a state
// steps back at kEof, p_ drops below the size and the new state sees kEof again.
std::optional<Url> UrlParser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  // `buffer` carries the text of the scheme, authority, host, port, path segment or query under
  // way; the flags track '@' and ':' across the whole authority and '[' ... ']' in the host.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // "?" starts the query and "#" the fragment, from every state that allows them.
  auto begin_query_or_fragment = [&](int ch) {
    if (ch == '?') {
      url_.query_ = std::string();
      state = State::Query;
    } else if (ch == '#') {
      url_.fragment_ = std::string();
      state = State::Fragment;
    } else {
      return false;
    }
    return true;
  };

  for (;; ++p_) {
    const int ch = c();
    switch (state) {
      case State::SchemeStart:
        // Input that does not start with a letter has no scheme and is parsed relative to the
        // base.
        if (ch != kEof && is_alpha(static_cast<char>(ch))) {
          buffer += lower(static_cast<char>(ch));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // Steps back so NoScheme sees the same byte.
          --p_;
        }
        break;

      case State::Scheme:
        if (ch != kEof && (is_alpha(static_cast<char>(ch)) || is_digit(static_cast<char>(ch)) || ch == '+' ||
                           ch == '-' || ch == '.')) {
          buffer += lower(static_cast<char>(ch));
        } else if (ch == ':') {
          url_.scheme_ = buffer;
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state = State::PathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path_ = std::string();
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // A non-scheme byte such as '/' in "a/b:c" means there was no scheme after all;
          // restarting from -1 reparses from the first byte.
          p_ = -1;
        }
        break;

      case State::NoScheme:
        // With no base only absolute URLs parse; an opaque-path base can only take a fragment, as
        // in "#top".
        if (!base_ || (base_->has_opaque_path() && ch != '#')) return std::nullopt;
        if (base_->has_opaque_path() && ch == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --p_;
        } else {
          state = State::File;
          --p_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // Requires two slashes; anything else is a path relative to the base.
        if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::Relative;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (ch == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        // For special schemes '\\' acts as '/'.
        if (ch == '/' || (special() && ch == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          // "?q" keeps the base path with the new query; "#f" keeps the path and query. Empty
          // input keeps everything but the fragment.
          if (begin_query_or_fragment(ch)) {
          } else if (ch != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --p_;
          }
        }
        break;

      case State::RelativeSlash:
        // Special schemes take any run of '/' and '\\' before the host.
        if (special() && (ch == '/' || ch == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (ch == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          state = State::Path;
          --p_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Skips the second '/'; any other byte is handed on so missing slashes are tolerated.
        if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (ch != '/' && ch != '\\') {
          state = State::Authority;
          --p_;
        }
        break;

      case State::Authority:
        // Every '@' moves the buffered text into the userinfo, so the last '@' ends it.
        if (ch == '@') {
          // An earlier '@' becomes part of the userinfo. Example "a:b@c@host": the first '@' gives
          // username "a" and password "b"; the second adds "%40c" to the password.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' of the whole userinfo switches to the password; later ones are
            // escaped.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url_.password_ : url_.username_, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Rewinds to just before the text after the last '@' (or the whole authority), so the
          // Host state parses it again.
          p_ -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(ch);
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address, not a port.
        if (ch == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          if (!set_host(parse_host(buffer, !special()))) return std::nullopt;
          buffer.clear();
          state = State::Port;
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          --p_;
          if (special() && buffer.empty()) return std::nullopt;
          if (buffer.empty()) {
            url_.host_kind_ = Url::HostKind::Empty;
            url_.host_.clear();
          } else if (!set_host(parse_host(buffer, !special()))) {
            return std::nullopt;
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (ch == '[') inside_brackets = true;
          if (ch == ']') inside_brackets = false;
          buffer += static_cast<char>(ch);
        }
        break;

      case State::Port:
        if (ch != kEof && is_digit(static_cast<char>(ch))) {
          buffer += static_cast<char>(ch);
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          if (!buffer.empty()) {
            unsigned long port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<unsigned long>(d - '0');
              // Checked after each digit so a long digit run cannot overflow.
              if (port > 65535) return std::nullopt;
            }
            const auto def = default_port(url_.scheme_);
            if (def && *def == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p_;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        url_.host_kind_ = Url::HostKind::Empty;
        url_.host_.clear();
        // Otherwise the input is a path relative to a file base, or a path on an empty host when
        // there is none.
        if (ch == '/' || ch == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_kind_ = base_->host_kind_;
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (begin_query_or_fragment(ch)) {
          } else if (ch != kEof) {
            url_.query_.reset();
            // A drive letter start replaces the base path instead of being added to it.
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::Path;
            --p_;
          }
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (ch == '/' || ch == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state = State::Path;
          --p_;
        }
        break;

      case State::FileHost:
        if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          --p_;
          if (windows_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_kind_ = Url::HostKind::Empty;
            url_.host_.clear();
            state = State::PathStart;
          } else {
            if (!set_host(parse_host(buffer, false))) return std::nullopt;
            // "localhost" is the same as no host for file URLs.
            if (url_.host_ == "localhost") {
              url_.host_kind_ = Url::HostKind::Empty;
              url_.host_.clear();
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(ch);
        }
        break;

      case State::PathStart:
        // Skips one leading slash, or backslash for special schemes, which Path would otherwise
        // read as an empty first segment.
        if (special()) {
          state = State::Path;
          if (ch != '/' && ch != '\\') --p_;
        } else if (begin_query_or_fragment(ch)) {
        } else if (ch != kEof) {
          state = State::Path;
          // A non-special path starting without '/' is reparsed from that byte.
          if (ch != '/') --p_;
        }
        break;

      case State::Path:
        if (ch == kEof || ch == '/' || (special() && ch == '\\') || ch == '?' || ch == '#') {
          const bool slash = ch == '/' || (special() && ch == '\\');
          // ".." removes a segment; at the end of input an empty segment follows, so "/a/b/.."
          // gives "/a/".
          if (double_dot(buffer)) {
            shorten_path();
            // "/a/." likewise ends with an empty segment, while "/a/./b" drops the dot entirely.
            if (!slash) url_.path_.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url_.path_.emplace_back();
          } else if (!single_dot(buffer)) {
            // The first segment of a file path has its '|' rewritten, so "C|" becomes "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          begin_query_or_fragment(ch);
        } else {
          percent_encode(buffer, static_cast<char>(ch), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (begin_query_or_fragment(ch)) {
        } else if (ch != kEof) {
          // An opaque path escapes only controls and non-ASCII bytes.
          percent_encode(*url_.opaque_path_, static_cast<char>(ch), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        // The query is gathered raw and escaped once it ends, with the set for the scheme: special
        // schemes also escape the apostrophe.
        if (ch == '#' || ch == kEof) {
          const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          *url_.query_ += percent_encode_all(buffer, set);
          buffer.clear();
          if (ch == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(ch);
        }
        break;

      case State::Fragment:
        if (ch != kEof) percent_encode(*url_.fragment_, static_cast<char>(ch), EncodeSet::Fragment);
        break;
    }
    // Stops after kEof has been handled.
    if (p_ >= static_cast<long>(in_.size())) break;
  }
  return std::move(url_);
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline anywhere.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  // Only bytes up to 0x20 are stripped, so Unicode white space stays; tabs, LF and CR are removed
  // even inside the URL.
  std::string cleaned;
  cleaned.reserve(end - begin);
  for (char ch : input.substr(begin, end - begin))
    if (ch != '\t' && ch != '\n' && ch != '\r') cleaned += ch;
  // Invalid bytes become U+FFFD here, so the parser's byte-wise escaping always sees valid UTF-8.
  if (!is_valid_utf8(cleaned)) cleaned = utf8_lossy(cleaned);
  return UrlParser(std::move(cleaned), base).run();
}

// Returns an empty string for an empty host and nothing when the URL has no host.
std::optional<std::string> Url::host() const {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return host_;
}

// An explicit port, or the scheme's default; file and non-special schemes have none.
std::optional<std::uint16_t> Url::effective_port() const {
  if (port_) return port_;
  return default_port(scheme_);
}

bool Url::is_special() const { return special_scheme(scheme_); }

// Each segment gets a leading '/', so an empty path gives "" and path [""] gives "/".
std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// A password without a username gives ":pw@"; the port is written only when one was kept.
std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

// Special URLs keep one empty segment so the path still reads "/".
void Url::clear_path() {
  if (opaque_path_) {
    opaque_path_ = std::string();
  } else {
    path_.clear();
    if (is_special()) path_.emplace_back();
  }
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto ua = Url::parse(a);
  const auto ub = Url::parse(b);
  if (!ua || !ub) return false;
  return ua->scheme() == ub->scheme() && ua->host() == ub->host() && ua->effective_port() == ub->effective_port();
}

}  // namespace tavrix
