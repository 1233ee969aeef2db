// QOB_ASSERT as the test and sanitizer builds compile it, whatever this build chose.
#ifndef QOB_CHECK_ASSERTS
#define QOB_CHECK_ASSERTS
#endif
#include "platform/assert.hpp"

#include <gtest/gtest.h>

namespace qob {
namespace {

TEST(Assert, AHoldingAssumptionEvaluatesItsConditionOnceAndGoesOn) {
  int evaluated = 0;
  QOB_ASSERT(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
}

TEST(AssertDeathTest, ABrokenAssumptionNamesItselfAndWhereAndAborts) {
  const int running = 2;
  const int workers = 1;
  EXPECT_DEATH(QOB_ASSERT(running == workers), "assert_test\\.cpp:[0-9]+: assumption failed: running == workers");
}

}  // namespace
}  // namespace qob
