/*
 * Checks the base64 helpers: encoding with '=' padding, round trips of random bytes, strict
 * decoding whose refusal texts are fixed exactly, base64_check agreeing with decoding and
 * reporting the decoded size, and decoding in pieces through a sink callback that can stop early.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tavrix {
namespace {

// Lengths 1, 2 and 3 give two, one and no '=' characters. The byte input yields the indices 62,
// 63, 62, 63, so it checks that '+' and '/' are used.
TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
}

// A fixed seed keeps the random bytes the same on every run. Lengths 0 to 299 cover each remainder
// modulo 3 many times, so every padding shape is round-tripped.
TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 gen(7);
  for (std::size_t len = 0; len < 300; ++len) {
    std::string bytes(len, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen());
    const auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.ok()) << len << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, StrictDecodingRefusals) {
  struct Case {
    std::string input;
    std::string result;  // decoded bytes, or the refusal text
    bool ok;
  };
  // A refusal names the byte by its decimal value and its zero-based offset; for example, the
  // space in "SGVs bG8=" is 32 at offset 4. "AB==" is refused because 'B' sets bits below the
  // single decoded byte. "AQ==" leaves those bits clear and gives 0x01.
  const Case cases[] = {
      {"", "", true},
      {"SGVsbG8=", "Hello", true},
      {"SGVsbG8", "Invalid padding", false},
      {"SGVsbA==", "Hell", true},
      {"SGVsbA=", "Invalid padding", false},
      {"SGVsbA", "Invalid padding", false},
      {"SGVsbA===", "Invalid symbol 61, offset 6.", false},
      {"SGVs\nbG8=", "Invalid symbol 10, offset 4.", false},
      {"SGVsbG8=\n", "Invalid symbol 10, offset 8.", false},
      // The stray final byte is named even when an earlier one is bad too.
      {"!GVsbG8=\n", "Invalid symbol 10, offset 8.", false},
      {"!GVsbG8=", "Invalid symbol 33, offset 0.", false},
      {"SGVs bG8=", "Invalid symbol 32, offset 4.", false},
      {"SGVsbG8-", "Invalid symbol 45, offset 7.", false},
      {"SGVs_G8=", "Invalid symbol 95, offset 4.", false},
      {"A", "Invalid input length: 1", false},
      {"AAAAA", "Invalid input length: 5", false},
      {"AAAA=", "Invalid symbol 61, offset 4.", false},
      {"=", "Invalid symbol 61, offset 0.", false},
      {"====", "Invalid symbol 61, offset 0.", false},
      {"A===", "Invalid symbol 61, offset 1.", false},
      {"AA=A", "Invalid symbol 61, offset 2.", false},
      {"AA==AAAA", "Invalid symbol 61, offset 2.", false},
      {"AAA==", "Invalid symbol 61, offset 3.", false},
      {"AB==", "Invalid last symbol 66, offset 1.", false},
      {"AAB=", "Invalid last symbol 66, offset 2.", false},
      {"AAAAAB==", "Invalid last symbol 66, offset 5.", false},
      {"AQ==", std::string(1, '\x01'), true},
      {"AAE=", std::string("\0\x01", 2), true},
      {"////", "\xFF\xFF\xFF", true},
      {"\xD0\x9F", "Invalid symbol 208, offset 0.", false},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.input);
    // Asserting ok first means the dereference or error() below is only reached on the side the
    // case expects.
    ASSERT_EQ(decoded.ok(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *decoded : decoded.error(), c.result) << c.input;
    // The check alone judges alike and knows the decoded size.
    const auto checked = base64_check(c.input);
    ASSERT_EQ(checked.ok(), c.ok) << c.input;
    // On success the check returns the byte count: for example, 5 for "SGVsbG8=" and 3 for "////".
    if (c.ok) {
      EXPECT_EQ(*checked, c.result.size()) << c.input;
    } else {
      EXPECT_EQ(checked.error(), c.result) << c.input;
    }
  }
}

// A large text is decoded in pieces: every piece size gives the same bytes, no piece is larger
// than asked (whole groups of three bytes, at least one group), and a sink that stops ends it.
TEST(Base64, DecodesInPieces) {
  std::mt19937 gen(11);
  for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 299u, 300u, 301u, 4096u}) {
    std::string bytes(len, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen());
    const std::string text = base64_encode(bytes);
    ASSERT_TRUE(base64_check(text).ok());
    // Sizes 0, 1 and 2 are below one group, yet they must still produce three-byte pieces. Size 7
    // rounds down to 6, and 1 << 20 exceeds every input, so the whole input comes as one piece.
    for (std::size_t piece : {0u, 1u, 2u, 3u, 4u, 7u, 300u, 1u << 20}) {
      std::string out;
      std::size_t pieces = 0, largest = 0;
      EXPECT_TRUE(base64_decode_checked(text, piece, [&](std::string_view p) {
        out += p;
        ++pieces;
        largest = std::max(largest, p.size());
        return true;
      }));
      EXPECT_EQ(out, bytes) << len << " in pieces of " << piece;
      // The bound is the piece size rounded down to a multiple of three, but never below 3; for
      // example, piece 7 allows 6 bytes and piece 0 allows 3.
      EXPECT_LE(largest, std::max<std::size_t>(piece / 3 * 3, 3)) << len << " in pieces of " << piece;
      if (len >= 3 && piece >= 3 && piece < len) {
        EXPECT_GT(pieces, 1u) << len << " in pieces of " << piece;
      }
    }
    // The sink accepts its first call and refuses its second, so decoding must end there and
    // return false. Six bytes ensure that at least two three-byte pieces exist.
    if (len >= 6) {
      std::size_t calls = 0;
      EXPECT_FALSE(base64_decode_checked(text, 3, [&](std::string_view) { return ++calls < 2; }));
      EXPECT_EQ(calls, 2u);
    }
  }
}

}  // namespace
}  // namespace tavrix
