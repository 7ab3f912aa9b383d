/*
 * Checks that parse_semver follows semantic-versioning precedence: numeric fields compare as
 * numbers (9 < 10), a pre-release sorts before its release, and identifiers compare numerically or
 * lexically. A leading v is accepted. Build metadata is ignored by compare but kept by to_string.
 * Leading zeros, missing or extra fields, empty pre-release or build parts and surrounding spaces
 * are all refused.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

namespace tavrix {
namespace {

TEST(SemVer, OrdersByPrecedence) {
  // Each row: a < b.
  const char* rows[][2] = {
      {"1.0.70", "1.0.71"},        {"1.0.70", "1.1.0"},       {"1.0.70", "2.0.0"},
      {"1.0.9", "1.0.10"},         {"1.0.71-beta", "1.0.71"}, {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},     {"v1.0.70", "1.0.71"},
  };
  for (auto& r : rows) {
    auto a = parse_semver(r[0]);
    auto b = parse_semver(r[1]);
    ASSERT_TRUE(a && b) << r[0] << " " << r[1];
    EXPECT_TRUE(*a < *b) << r[0] << " < " << r[1];
    // Checking the reverse direction as well shows that the order is strict in both directions.
    EXPECT_FALSE(*b < *a) << r[1] << " < " << r[0];
  }
}

TEST(SemVer, BuildMetadataDoesNotCount) {
  auto a = parse_semver("1.0.70+build.5");
  auto b = parse_semver("1.0.70");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(compare(*a, *b), std::strong_ordering::equal);
  EXPECT_EQ(a->to_string(), "1.0.70+build.5");
}

TEST(SemVer, RefusesMalformed) {
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1.0.0-", "1.0.0-01", "1.0.0+", " 1.0.0", "1..0"})
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tavrix
