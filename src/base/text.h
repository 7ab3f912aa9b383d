#pragma once
// Small text helpers every module shares: Unicode white-space trimming of UTF-8, the operating
// system's error texts, millisecond spans and lossy UTF-8 decoding. All are pure functions.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrix {

// True for the code points with the Unicode White_Space property (tab to carriage return, space,
// U+0085, no-break space, U+1680, U+2000..U+200A, line and paragraph separators, U+202F, U+205F,
// U+3000).
bool is_unicode_whitespace(char32_t c);

// `text` without White_Space code points at either end. Bytes that are not valid UTF-8 are never
// white space, so they stop the trimming.
std::string_view trim_unicode_whitespace(std::string_view text);

// The system's message for an errno value followed by " (os error N)".
std::string os_error_text(int error_number);

// Whole seconds × 1000 plus nanoseconds ÷ 1,000,000, truncated; a negative span counts as 0.
template <class Rep, class Period>
std::uint64_t duration_millis(std::chrono::duration<Rep, Period> span) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
  if (ns <= 0) return 0;
  const auto whole_seconds = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto nanos = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return whole_seconds * 1000 + nanos / 1'000'000;
}

bool is_valid_utf8(std::string_view bytes);
// The length of the well-formed UTF-8 sequence at `pos` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos);

// `bytes` as UTF-8 with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes one code point of valid UTF-8 at `pos` (advancing it); U+FFFD and a one-byte step for an
// invalid sequence.
char32_t next_code_point(std::string_view bytes, std::size_t& pos);

// Appends `c` encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

// `text` (decoded lossily) for a person to read, with every character that would not show as
// itself written as the percent escapes of its UTF-8 bytes, as an encoded link shows it: the C0
// controls (NUL included), DEL, the C1 controls, the line and paragraph separators, and the
// characters that turn the direction of the text around (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069). Everything else stays as it is.
std::string with_visible_controls(std::string_view text);

}  // namespace tavrix
