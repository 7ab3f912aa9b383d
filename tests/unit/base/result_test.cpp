/*
 * Checks that Result holds either a value or the error text given to make_error, for both int and
 * void; a default-built Result<void> counts as ok.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace tavrix {
namespace {

TEST(Result, CarriesValueOrText) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);

  Result<int> bad = make_error("RustDesk command failed");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "RustDesk command failed");

  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = make_error("audio path is not a file");
  EXPECT_EQ(failed.error(), "audio path is not a file");
}

}  // namespace
}  // namespace tavrix
