/*
 * Table tests for the text helpers that read RustDesk output and edit its configuration text, and
 * for the Unicode trimming and lower-casing helpers. Output is split at line feeds. Progress lines
 * starting with skip or executing, and blank lines, are dropped. The first line with more than
 * five ASCII digits gives the ID. set_rustdesk_option rewrites every line whose key matches
 * exactly, or appends one at the end.
 */
#include "remote_support/rustdesk_text.h"

#include <gtest/gtest.h>

#include "remote_support/unicode_text.h"

namespace tavrix {
namespace {

// A trailing line feed adds no empty last line, while each line feed before more text does, as
// \n\nx gives two empty lines.
TEST(RustDeskText, SplitsLinesAtLineFeedsTakingTheCarriageReturnAlong) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("one"), Lines{"one"});
  EXPECT_EQ(split_lines("one\n"), Lines{"one"});
  EXPECT_EQ(split_lines("one\r\ntwo\r\n"), (Lines{"one", "two"}));
  EXPECT_EQ(split_lines("\n\nx"), (Lines{"", "", "x"}));
  EXPECT_EQ(split_lines("a\rb\r"), Lines{"a\rb\r"});  // a lone carriage return ends nothing
}

TEST(RustDeskText, KeepsOnlyAsciiDigits) {
  EXPECT_EQ(keep_ascii_digits("ID: 123 456-789"), "123456789");
  EXPECT_EQ(keep_ascii_digits("١٢٣٤٥٦٧ ７８９ 42"), "42");  // Arabic-Indic and full-width digits are not ASCII
  EXPECT_EQ(keep_ascii_digits(""), "");
}

// 12345 has only five digits and fails, so "build 12345" is passed over and 654321 on the next
// line wins. Spaces and other characters within a line are dropped, as in 123 456 789.
TEST(RustDeskText, ParsesTheIdFromTheFirstLineWithMoreThanFiveDigits) {
  struct Case {
    const char* output;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"Waiting for the service\r\n123456789\r\n", "123456789"},
      {"ID: 123456789", "123456789"},
      {"  123 456 789  ", "123456789"},
      {"12345", std::nullopt},
      {"build 12345\n654321\n", "654321"},
      {"123456\n1234567890\n", "123456"},  // the first line that qualifies wins
      {"", std::nullopt},
      {"skip sync\nno id here\n", std::nullopt},
      {"\xE2\x80\x83" "987654321\xC2\xA0", "987654321"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_rustdesk_id(c.output), c.id);
  }
}

// Lines are trimmed and blank ones dropped. skip and executing remove a line only as a whole first
// word in small letters, so "Skip this one too", "skipping..." and "executingx" stay. The kept
// lines are joined by plain line feeds with none at the end.
TEST(RustDeskText, CleansOutputDownToItsMeaningfulLines) {
  struct Case {
    const char* output;
    const char* cleaned;
  };
  const Case cases[] = {
      {"skip loading\n   executing `probe`\n\nError: service not running\nSkip this one too\n",
       "Error: service not running\nSkip this one too"},
      {"skip a\r\nexecuting b\r\n  \r\n", ""},
      {"", ""},
      {"  first  \r\nskipping is not a prefix\r\nexecutingx\n", "first\nskipping is not a prefix\nexecutingx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(clean_rustdesk_output(c.output), c.cleaned);
  }
}

// The lines are yielded one call at a time, the same as the cleaning keeps, then nullopt once they
// run out.
TEST(RustDeskText, WalksMeaningfulLinesOneByOne) {
  MeaningfulOutputLines lines("skip x\n one \n\n two");
  EXPECT_EQ(lines.next_meaningful_output_line(), "one");
  EXPECT_EQ(lines.next_meaningful_output_line(), "two");
  EXPECT_EQ(lines.next_meaningful_output_line(), std::nullopt);
}

// A key matches only when, after leading white space, it is followed by optional white space and
// an equals sign. So longer keys, comments, other case and a bare key never match. In these cases
// every line ends in LF afterwards, CR LF included, and an appended line goes after the last line,
// inside whatever table is last.
TEST(RustDeskText, SetsAnOptionLineInPlaceOrAppendsIt) {
  struct Case {
    const char* name;
    const char* before;
    const char* key;
    const char* line;
    const char* after;
  };
  const Case cases[] = {
      {"empty text", "", "approve-mode", "approve-mode = 'click'", "approve-mode = 'click'\n"},
      {"indented key with CRLF line ends", "[options]\r\n  approve-mode='password'\r\nother = 1\r\n", "approve-mode",
       "approve-mode = 'click'", "[options]\napprove-mode = 'click'\nother = 1\n"},
      {"longer key must not match", "approve-mode-x = 1", "approve-mode", "approve-mode = 'click'",
       "approve-mode-x = 1\napprove-mode = 'click'\n"},
      {"every matching line is replaced", "a = 1\nb = 2\n\ta\t= 3\n", "a", "a = 9", "a = 9\nb = 2\na = 9\n"},
      {"comment never matches", "# approve-mode = 'x'\n", "approve-mode", "approve-mode = 'click'",
       "# approve-mode = 'x'\napprove-mode = 'click'\n"},
      {"key without equals sign", "approve-mode\n", "approve-mode", "approve-mode = 'click'",
       "approve-mode\napprove-mode = 'click'\n"},
      {"key compared case-sensitively", "Approve-Mode = 1\n", "approve-mode", "approve-mode = 'click'",
       "Approve-Mode = 1\napprove-mode = 'click'\n"},
      {"appended into the last table, final line feed added", "[a]\nx = 1\n[b]\ny = 2", "k", "k = 3",
       "[a]\nx = 1\n[b]\ny = 2\nk = 3\n"},
      {"both options replaced, nothing appended",
       "rendezvous_server = 'r:21116'\napprove-mode = 'password'\nverification-method = 'use-temporary-password'\n",
       "verification-method", "verification-method = 'use-permanent-password'",
       "rendezvous_server = 'r:21116'\napprove-mode = 'password'\nverification-method = 'use-permanent-password'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = c.before;
    set_rustdesk_option(config, c.key, c.line);
    EXPECT_EQ(config, c.after);
  }
}

// Trimming works at the start only: trailing spaces stay, an invalid byte stops the trim, and a
// zero-width space is not trimmed. Lower-casing can turn one letter into two code points, picks
// the final sigma at a word's end, and replaces an invalid byte.
TEST(UnicodeText, TrimsStartAndLowerCases) {
  EXPECT_EQ(trim_unicode_whitespace_start("\t\xC2\xA0\xE3\x80\x80 a b  "), "a b  ");
  EXPECT_EQ(trim_unicode_whitespace_start("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is no white space
  EXPECT_EQ(trim_unicode_whitespace_start(" \xFF "), "\xFF ");
  EXPECT_EQ(trim_unicode_whitespace_start(" \t"), "");
  EXPECT_EQ(to_lower_unicode("HoST"), "host");
  EXPECT_EQ(to_lower_unicode("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");                   // ÉTÉ
  EXPECT_EQ(to_lower_unicode("RUSTDES\xE2\x84\xAA"), "rustdesk");                          // Kelvin sign
  EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");                                    // İ
  EXPECT_EQ(to_lower_unicode("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");                     // ΟΣ: final sigma
  EXPECT_EQ(to_lower_unicode("A\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(to_lower_unicode("\xD0\x9F\xD0\xA0\xD0\x98"), "\xD0\xBF\xD1\x80\xD0\xB8");     // ПРИ
}

}  // namespace
}  // namespace tavrix
