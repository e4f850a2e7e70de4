/*
 * Checks that the connection package hands out one generator and keeps its error texts and
 * identities.
 */
#include "pkg/utils/connection/connection.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/errorvalues.h"

namespace connection {
namespace {

TEST(ConnectionValuesTest, GeneratorAndErrorValues) {
  const auto gen = ConnGenerator();
  ASSERT_NE(gen, nullptr);
  EXPECT_EQ(gen, ConnGenerator());
  EXPECT_EQ(gen->prefix, "MIVOCONN");
  // The counter is read just before the call, so the expected key is the prefix followed by that
  // count plus one.
  const std::uint64_t before = gen->id.load();
  EXPECT_EQ(gen->GenUniqueKey(), "MIVOCONN" + std::to_string(before + 1));

  platform::testing::ExpectErrorValues({
      {ErrWrongUsage, "mivo.connection: using in a wrong way"},
      {ErrClosedAlready, "mivo.connection: connection closed already"},
      {ErrWriteChanFull, "mivo.connection: write channel full"},
  });
}

}  // namespace
}  // namespace connection
