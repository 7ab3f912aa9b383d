/*
 * Tests the text helpers: trimming Unicode white space at both ends of UTF-8 text, formatting an
 * errno value with its strerror text, truncating durations to whole milliseconds, lossy UTF-8
 * decoding and validity checks, and showing controls and direction marks as percent-encoded bytes.
 * Each test compares exact output strings, so any change in trimming, escaping or replacement
 * shows up byte for byte.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace tavrix {
namespace {

TEST(Text, TrimsEveryUnicodeWhiteSpace) {
  const std::string all_spaces =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84"
      "\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
      "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  // A string made only of white space trims to empty; with text in between, only the outer runs
  // go, and the space inside the text stays.
  EXPECT_EQ(trim_unicode_whitespace(all_spaces), "");
  EXPECT_EQ(trim_unicode_whitespace(all_spaces + "сервер a" + all_spaces), "сервер a");
  // Not White_Space: zero-width space, BOM, Mongolian vowel separator; and inner spaces stay.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");
  EXPECT_EQ(trim_unicode_whitespace("\xEF\xBB\xBF" "a "), "\xEF\xBB\xBF" "a");
  EXPECT_EQ(trim_unicode_whitespace("\xE1\xA0\x8E"), "\xE1\xA0\x8E");
  // A broken sequence is not white space and stops the trimming.
  EXPECT_EQ(trim_unicode_whitespace(" \xC2 "), "\xC2");
  EXPECT_EQ(trim_unicode_whitespace(" \x80\xA0 "), "\x80\xA0");
  EXPECT_EQ(trim_unicode_whitespace("  "), "");
}

TEST(Text, OsErrorText) {
  // The expected text is strerror's message followed by the number in parentheses, for example "
  // (os error 2)" for ENOENT.
  EXPECT_EQ(os_error_text(ENOENT), std::string(std::strerror(ENOENT)) + " (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), std::string(std::strerror(EACCES)) + " (os error 13)");
}

TEST(Text, MillisecondsAreTruncated) {
  using namespace std::chrono;
  // 1 999 999 ns is 1.999999 ms and becomes 1, not 2; a negative duration becomes 0 instead of
  // wrapping in the unsigned result.
  EXPECT_EQ(duration_millis(nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(duration_millis(seconds(3) + nanoseconds(999'999)), 3000u);
  EXPECT_EQ(duration_millis(seconds(12) + milliseconds(345) + microseconds(999)), 12345u);
  EXPECT_EQ(duration_millis(microseconds(999)), 0u);
  EXPECT_EQ(duration_millis(nanoseconds(-5)), 0u);
}

TEST(Text, LossyDecoding) {
  EXPECT_EQ(utf8_lossy("ok пример"), "ok пример");
  EXPECT_TRUE(is_valid_utf8("ok пример \xF0\x9F\x98\x80"));
  // One replacement per maximal invalid sequence.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");
  // In this row and the next two, the output holds as many replacements as the input has bytes.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  EXPECT_EQ(utf8_lossy("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // A sequence cut short at its end is invalid.
  EXPECT_FALSE(is_valid_utf8("\xF0\x9F\x98"));
}

TEST(Text, ControlsAndDirectionMarksShowAsEscapes) {
  using namespace std::string_literals;
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"отчёт 100% (1).pdf", "отчёт 100% (1).pdf"},
      {"a\0b.txt"s, "a%00b.txt"},
      {"a\x1b[31mred\nline\r\t.txt", "a%1B[31mred%0Aline%0D%09.txt"},
      {"a\x7f\xc2\x85\xc2\x9f\xc2\xa0" "b", "a%7F%C2%85%C2%9F\xc2\xa0" "b"},
      // Read as "…/evil.exe" were the override kept.
      {"/home/u/Downloads/\u202Etxt.exe", "/home/u/Downloads/%E2%80%AEtxt.exe"},
      {"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u2028\u2029",
       "%D8%9C%E2%80%8E%E2%80%8F%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD%E2%81%A6%E2%81%A7%E2%81%A8%E2%81%A9"
       "%E2%80%A8%E2%80%A9"},
      // Next to them, and invalid bytes as the replacement character.
      {"\u2029\u202F\u2065\u206A\xff", "%E2%80%A9\u202F\u2065\u206A\uFFFD"},
      {"", ""},
  };
  // Characters outside the escaped set pass through unchanged, and each escaped character becomes
  // every one of its UTF-8 bytes written as % and two upper-case hex digits; a NUL in a\0b.txt,
  // for example, becomes a%00b.txt.
  for (const auto& c : cases) EXPECT_EQ(with_visible_controls(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace tavrix
