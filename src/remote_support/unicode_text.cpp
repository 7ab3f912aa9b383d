/*
 * Works on UTF-8 bytes: the trim walks code points and returns a view into the input, while
 * lower-casing goes through an ICU string and back to UTF-8.
 */
#include "remote_support/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/text.h"

namespace tavrix {

std::string_view trim_unicode_whitespace_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = next_code_point(text, next);
    // An invalid sequence decodes as U+FFFD, which is no white space either.
    if (!is_unicode_whitespace(c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string to_lower_unicode(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the mapping free of any language's special rules.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace tavrix
