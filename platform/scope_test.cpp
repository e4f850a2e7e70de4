#include "platform/scope.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ScopeExitTest, RunsOnEveryWayOutUnlessDismissed) {
  struct Case {
    const char* name;
    bool dismiss;
    bool throws;
    int runs;
  };
  const Case cases[] = {
      {"return", false, false, 1},
      {"exception", false, true, 1},
      {"dismissed", true, false, 0},
      {"dismissed, then an exception", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    try {
      ScopeExit step([&runs] { ++runs; });
      if (c.dismiss) step.Dismiss();
      if (c.throws) throw std::runtime_error("out");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, c.runs);
  }
}

}  // namespace
}  // namespace platform
