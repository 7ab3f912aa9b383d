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
  EXPECT_EQ(os_error_text(ENOENT), std::string(std::strerror(ENOENT)) + " (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), std::string(std::strerror(EACCES)) + " (os error 13)");
}

TEST(Text, MillisecondsAreTruncated) {
  using namespace std::chrono;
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
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  EXPECT_EQ(utf8_lossy("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(is_valid_utf8("\xF0\x9F\x98"));
}

}  // namespace
}  // namespace tavrix
