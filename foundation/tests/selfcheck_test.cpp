/*
 * Runs the built-in self checks, expects two passing results, then fails one in a copy so the
 * summary must notice a single failure.
 */
#include "foundation/selfcheck.h"

#include <gtest/gtest.h>

namespace qorvel {
namespace {

TEST(SelfCheckTest, AllPass) {
  const auto Results = RunSelfChecks();
  ASSERT_EQ(Results.size(), 2u);
  for (const auto& R : Results) EXPECT_TRUE(R.Passed) << R.Name;
  EXPECT_TRUE(AllSelfChecksPassed(Results));
  auto Failed = Results;
  Failed[1].Passed = false;
  EXPECT_FALSE(AllSelfChecksPassed(Failed));
}

}  // namespace
}  // namespace qorvel
