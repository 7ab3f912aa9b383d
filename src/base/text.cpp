/*
 * Validates, decodes, repairs and trims UTF-8 text. sequence_length is the one validator the rest
 * builds on: it accepts only shortest-form sequences of scalar values. On failure it reports the
 * length of the longest valid-looking prefix, so callers replace that run with a single U+FFFD and
 * resume right after it. with_visible_controls repairs its input with utf8_lossy before scanning
 * it.
 */
#include "base/text.h"

#include <system_error>

namespace tavrix {

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// Length of the valid UTF-8 sequence starting at `pos`, or 0 when the bytes there are not one.
// When invalid, `maximal` receives the length of the maximal prefix of a valid sequence (>= 1).
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t* maximal = nullptr) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  auto fail = [&](std::size_t consumed) {
    if (maximal) *maximal = consumed;
    return std::size_t{0};
  };
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // Narrowing the second byte's range rejects overlong forms (E0 needs A0 or more, F0 needs 90 or
  // more), surrogates (ED allows at most 9F) and values past U+10FFFF (F4 allows at most 8F); C0,
  // C1 and F5 upward are never lead bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return fail(1);
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut off by the end of the input counts every byte seen: E2 82 at the end gives
    // maximal 2, so both bytes become one replacement.
    if (pos + i >= s.size()) return fail(i);
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // A bad continuation byte is not counted: for E2 41, maximal is 1, and the 41 is read again as
    // 'A'.
    if (b < l || b > h) return fail(i);
  }
  return need + 1;
}

char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (len == 1) return b0;
  // The lead byte keeps 5, 4 or 3 payload bits, then each continuation byte adds 6: E2 82 AC gives
  // 0x2, then 0x82, then 0x20AC.
  char32_t c = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return c;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) {
  return sequence_length(bytes, pos);
}

char32_t next_code_point(std::string_view bytes, std::size_t& pos) {
  std::size_t maximal = 1;
  const std::size_t len = sequence_length(bytes, pos, &maximal);
  if (len == 0) {
    pos += maximal;
    return 0xFFFD;
  }
  const char32_t c = decode_at(bytes, pos, len);
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = sequence_length(bytes, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t maximal = 1;
    const std::size_t len = sequence_length(bytes, pos, &maximal);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      pos += maximal;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

namespace {

bool shows_as_itself(char32_t c) {
  // C0 controls, DEL, C1 controls, line and paragraph separators, and the bidirectional marks,
  // embeddings, overrides and isolates are escaped.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  switch (c) {
    case 0x061C: case 0x200E: case 0x200F: case 0x2028: case 0x2029:
      return false;
    default:
      return !(c >= 0x202A && c <= 0x202E) && !(c >= 0x2066 && c <= 0x2069);
  }
}

}  // namespace

std::string with_visible_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string decoded = utf8_lossy(text);
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t pos = 0; pos < decoded.size();) {
    const std::size_t from = pos;
    const char32_t c = next_code_point(decoded, pos);
    if (shows_as_itself(c)) {
      out.append(decoded, from, pos - from);
      continue;
    }
    // Each byte of the code point's UTF-8 form is written as %XX: a tab becomes %09, and U+200E
    // becomes %E2%80%8E.
    for (std::size_t i = from; i < pos; ++i) {
      const auto byte = static_cast<unsigned char>(decoded[i]);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = sequence_length(text, begin);
    // An invalid sequence counts as non-whitespace, so trimming from the front stops there.
    if (len == 0 || !is_unicode_whitespace(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = sequence_length(text, start);
    // The check start + len != end catches a stray continuation byte or a sequence that ends
    // before end; trimming from the back then stops there.
    if (len == 0 || start + len != end || !is_unicode_whitespace(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace tavrix
