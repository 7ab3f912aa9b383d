/*
 * Collects a call's arguments text piece by piece and parses it once at the end. JsonShape::feed
 * scans each piece as it arrives, tracking bracket depth and the top-level object's string
 * members, and keeps the longest string value with its key and position. CallArgumentsText::append
 * reads deepest() and longest_string_size() after feeding, so a limit is judged on the text
 * including the new piece; once a refusal is recorded it is kept and every later piece is refused.
 * take_json parses small bodies directly and hands a large longest member to parse_moving_member,
 * which parses the rest of the text and moves the unescaped member into the result.
 */
#include "config/call_arguments.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "base/text.h"
#include "config/access.h"

namespace tavrix {

using nlohmann::json;

namespace {

// Below this a string member is simply parsed with the rest.
constexpr std::size_t kMoveAbove = 64 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

json parse_or_null(std::string_view text) {
  // With exceptions off, a parse failure yields a discarded value; it becomes null so callers see
  // null for any text that is not JSON.
  json value = json::parse(text, nullptr, false);
  return value.is_discarded() ? json(nullptr) : value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits, bounded by end: "00e9" gives 0xE9, and "00g9" or a short tail gives none.
std::optional<std::uint32_t> hex4(const std::string& s, std::size_t at, std::size_t end) {
  if (end - at < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit(s[at + k]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// Turns the JSON string content s[begin, end) into its text, in place (the text is never longer
// than its escaped form), by the rules nlohmann's parser applies. Returns the new end, or none
// when the content is not a valid JSON string.
std::optional<std::size_t> unescape_in_place(std::string& s, std::size_t begin, std::size_t end) {
  std::size_t r = begin, w = begin;
  while (r < end) {
    const unsigned char c = static_cast<unsigned char>(s[r]);
    if (c >= 0x20 && c < 0x80 && c != '\\') {
      s[w++] = s[r++];
      continue;
    }
    // A raw control character is not allowed inside a JSON string.
    if (c < 0x20) return std::nullopt;
    if (c >= 0x80) {
      // The view is cut at end so a multi-byte sequence cannot run past the content; a length of
      // zero rejects the bytes.
      const std::size_t n = utf8_sequence_length(std::string_view(s).substr(0, end), r);
      if (n == 0) return std::nullopt;
      for (std::size_t k = 0; k < n; ++k) s[w++] = s[r++];
      continue;
    }
    // A backslash needs a following character inside the content.
    if (end - r < 2) return std::nullopt;
    const char e = s[r + 1];
    r += 2;
    switch (e) {
      case '"': s[w++] = '"'; continue;
      case '\\': s[w++] = '\\'; continue;
      case '/': s[w++] = '/'; continue;
      case 'b': s[w++] = '\b'; continue;
      case 'f': s[w++] = '\f'; continue;
      case 'n': s[w++] = '\n'; continue;
      case 'r': s[w++] = '\r'; continue;
      case 't': s[w++] = '\t'; continue;
      case 'u': break;
      default: return std::nullopt;
    }
    auto unit = hex4(s, r, end);
    if (!unit) return std::nullopt;
    r += 4;
    std::uint32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end - r < 6 || s[r] != '\\' || s[r + 1] != 'u') return std::nullopt;
      auto low = hex4(s, r + 2, end);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      r += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    std::string encoded;
    append_utf8(encoded, cp);
    // Overwrites bytes already read, so the string's size stays the same.
    s.replace(w, encoded.size(), encoded);
    w += encoded.size();
  }
  return w;
}

// Whether a top-level member after the ordinal-th one has the key `key` (it would win: the parser
// keeps the last of equal keys).
class LaterKey : public json::json_sax_t {
 public:
  LaterKey(const std::string& key, std::size_t ordinal) : key_(key), ordinal_(ordinal) {}
  bool found() const { return found_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  // Only keys directly inside the top-level object count. The member with ordinal k is counted
  // while members_ is k, so only keys counted after it can match. Returning false ends the walk at
  // the first later match.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (members_++ > ordinal_ && k == key_) found_ = true;
    return !found_;
  }
  // A parse error ends the walk with found() still false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Held by reference: the key string must outlive this object.
  const std::string& key_;
  std::size_t ordinal_;
  std::size_t depth_ = 0;
  std::size_t members_ = 0;
  bool found_ = false;
};

}  // namespace

void JsonShape::feed(std::string_view piece) {
  const char* p = piece.data();
  const std::size_t n = piece.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (in_string_) {
      // The escaped character is skipped even when the backslash ended the previous piece, because
      // escaped_ carries over between pieces.
      if (escaped_) {
        escaped_ = false;
        continue;
      }
      // The bulk of a large body is the inside of one string: find its end quickly.
      const char* stop = std::find_if(p + i, p + n, [](char c) { return c == '"' || c == '\\'; });
      i = static_cast<std::size_t>(stop - p);
      // The piece ended inside the string; in_string_ stays set for the next piece.
      if (i == n) break;
      if (*stop == '\\') {
        escaped_ = true;
        continue;
      }
      in_string_ = false;
      // Offsets count over the whole text: offset_ holds the bytes fed before this piece, and the
      // end is the closing quote's offset.
      const Span span{string_begin_, offset_ + i};
      if (role_ == Role::key) {
        key_ = span;
        // The value that follows this key gets ordinal members_ - 1, the number of keys before it.
        ++members_;
      } else if (role_ == Role::value && (!longest_ || span.size() > longest_->value.size())) {
        longest_ = StringMember{key_, span, members_ - 1};
      }
      continue;
    }
    const char c = p[i];
    if (is_space(c)) continue;
    if (!started_) {
      started_ = true;
      // When the text starts with an array or a scalar, top stays false and no members are
      // recorded.
      top_object_ = c == '{';
    }
    const bool top = depth_ == 1 && top_object_;
    switch (c) {
      case '"':
        in_string_ = true;
        string_begin_ = offset_ + i + 1;
        // Whether a string is a key, a value or neither is fixed at its opening quote, from what
        // the top level expects.
        role_ = top && expect_ == Expect::key ? Role::key
              : top && expect_ == Expect::value ? Role::value : Role::other;
        break;
      case '[':
      case '{':
        if (++depth_ > deepest_) deepest_ = depth_;
        if (depth_ == 1 && top_object_) expect_ = Expect::key;
        break;
      case ']':
      case '}':
        // An extra closer does not drive depth below zero.
        if (depth_ > 0) --depth_;
        break;
      case ',':
        if (top) expect_ = Expect::key;
        // continue skips the reset below, keeping the new expectation.
        continue;
      case ':':
        if (top) expect_ = Expect::value;
        continue;
      default:
        break;
    }
    // Anything else at the top level ends what was expected there.
    if (top) expect_ = Expect::nothing;
  }
  offset_ += n;
}

std::size_t JsonShape::longest_string_size() const {
  std::size_t longest = longest_ ? longest_->value.size() : 0;
  // An unclosed value counts from its start to the end of the fed text.
  if (in_string_ && role_ == Role::value) longest = std::max(longest, offset_ - string_begin_);
  return longest;
}

// The announced size is capped at the body limit, so it never raises the growth bound.
CallArgumentsText::CallArgumentsText(std::string command, bool is_json, std::size_t expected_size)
    : command_(std::move(command)), is_json_(is_json), expected_size_(std::min(expected_size, kMaxCallBodyBytes)) {}

void CallArgumentsText::grow_for(std::size_t more) {
  const std::size_t needed = text_.size() + more;
  if (needed <= text_.capacity()) return;
  // Example: capacity 1000, 500 more bytes: needed 1500, doubled room 2000; with an announced
  // 1800, needed fits within it, so room is 1800.
  std::size_t room = std::max(needed, std::min(text_.capacity() * 2, kMaxCallBodyBytes));
  if (needed <= expected_size_) room = std::min(room, expected_size_);
  text_.reserve(room);
}

std::optional<std::string> CallArgumentsText::append(std::string_view piece) {
  if (refusal_) return refusal_;
  // Written as a subtraction so the sum cannot overflow; text_ never exceeds the limit, so the
  // subtraction never underflows.
  if (piece.size() > kMaxCallBodyBytes - text_.size()) {
    refusal_ = body_too_large_text(command_);
  } else if (is_json_) {
    shape_.feed(piece);
    if (shape_.deepest() > kMaxCallJsonDepth)
      refusal_ = body_too_deep_text(command_);
    else if (text_.size() + piece.size() - shape_.longest_string_size() > kMaxCallTreeBytes)
      refusal_ = tree_too_large_text(command_);
  }
  // A failed reserve or append becomes a memory refusal instead of an exception.
  if (!refusal_) {
    try {
      grow_for(piece.size());
      text_.append(piece);
      return std::nullopt;
    } catch (const std::bad_alloc&) {
      refusal_ = no_memory_for_arguments_text(command_);
    }
  }
  // Swapping with an empty string releases the storage, which clear() would keep.
  std::string().swap(text_);
  return refusal_;
}

json CallArgumentsText::take_json() {
  // A moved-from string is valid but unspecified; clear() makes this object empty.
  std::string text = std::move(text_);
  text_.clear();
  const auto& member = shape_.longest_string();
  // Without a member, or with a short one, the whole text is parsed as it stands.
  if (!member || member->value.size() < kMoveAbove) return parse_or_null(text);
  return parse_moving_member(std::move(text), *member);
}

std::string CallArgumentsText::take_text() {
  std::string text = std::move(text_);
  text_.clear();
  return text;
}

json parse_moving_member(std::string text, const JsonShape::StringMember& member) {
  // The rest: the whole text with the member's value emptied. It is JSON exactly when the whole
  // text is, provided the value's content is a valid string, which unescaping tells.
  std::string rest;
  // The rest keeps the quotes and drops the content: {"a":"xyz","b":1} becomes {"a":"","b":1}.
  rest.reserve(text.size() - member.value.size());
  rest.append(text, 0, member.value.begin);
  rest.append(text, member.value.end);
  json value = parse_or_null(rest);
  if (!value.is_object()) return nullptr;
  // The span holds the key's content only; one quote on each side makes it JSON text, so the
  // parser decodes any escapes in the key.
  json key = parse_or_null(std::string_view(text).substr(member.key.begin - 1, member.key.size() + 2));
  if (!key.is_string()) return nullptr;
  const auto end = unescape_in_place(text, member.value.begin, member.value.end);
  // Invalid content means the whole text was not JSON, so null matches what a full parse gives.
  if (!end) return nullptr;
  LaterKey later(key.get_ref<const std::string&>(), member.ordinal);
  json::sax_parse(rest, &later);
  // A later equal key already holds the parsed value, so the moved member is dropped.
  if (later.found()) return value;
  // Cutting the end and then the prefix leaves only the unescaped content, in the same buffer,
  // without a second copy.
  text.resize(*end);
  text.erase(0, member.value.begin);
  value[key.get_ref<const std::string&>()] = std::move(text);
  return value;
}

}  // namespace tavrix
