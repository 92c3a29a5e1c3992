/*
 * Checks that wrapping an error twice joins the texts, outermost first, and still lets the
 * innermost error be found by identity.
 */
#include "pkg/errors/errors.hpp"

#include <gtest/gtest.h>

using orvex::errors::Error;

TEST(Errors, WrapPrintsChainAndKeepsIdentity) {
  const Error sentinel("record not found");
  const Error same_text("record not found");
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", sentinel));
  EXPECT_EQ(wrapped.Message(), "outer: inner: record not found");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(same_text));  // identity, not text
  ASSERT_NE(wrapped.Cause(), nullptr);
  // Cause() steps down one level, not to the root.
  EXPECT_EQ(wrapped.Cause()->Message(), "inner: record not found");
  EXPECT_EQ(sentinel.Cause(), nullptr);
}
