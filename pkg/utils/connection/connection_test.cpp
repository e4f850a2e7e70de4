#include "pkg/utils/connection/connection.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace connection {
namespace {

TEST(ConnectionValuesTest, GeneratorAndErrorValues) {
  const auto gen = ConnGenerator();
  ASSERT_NE(gen, nullptr);
  EXPECT_EQ(gen, ConnGenerator());
  EXPECT_EQ(gen->prefix, "MIVOCONN");
  const std::uint64_t before = gen->id.load();
  EXPECT_EQ(gen->GenUniqueKey(), "MIVOCONN" + std::to_string(before + 1));

  using Get = const platform::Error& (*)();
  const struct {
    Get get;
    const char* text;
  } all[] = {
      {ErrWrongUsage, "mivo.connection: using in a wrong way"},
      {ErrClosedAlready, "mivo.connection: connection closed already"},
      {ErrWriteChanFull, "mivo.connection: write channel full"},
  };
  for (std::size_t i = 0; i < std::size(all); ++i) {
    EXPECT_EQ(all[i].get().Text(), all[i].text);
    EXPECT_EQ(all[i].get(), all[i].get()) << all[i].text;
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(all[i].get(), all[j].get()) << all[i].text;
  }
}

}  // namespace
}  // namespace connection
