/*
 * Checks that ErrCircularQueue keeps its text and its identity across calls, using the shared
 * error-value helper.
 */
#include "pkg/utils/circularqueue/circularqueue.h"

#include <gtest/gtest.h>

#include "platform/testing/errorvalues.h"

namespace circularqueue {
namespace {

TEST(CircularQueueValuesTest, ErrorValuesHaveTheirTextsAndIdentities) {
  platform::testing::ExpectErrorValues({
      {ErrCircularQueue, "circular queue: fxxk"},
  });
}

}  // namespace
}  // namespace circularqueue
