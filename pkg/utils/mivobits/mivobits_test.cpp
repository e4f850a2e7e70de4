#include "pkg/utils/mivobits/mivobits.h"

#include <cstddef>
#include <iterator>

#include <gtest/gtest.h>

namespace mivobits {
namespace {

TEST(MivobitsValuesTest, ErrorValuesHaveTheirTextsAndIdentities) {
  using Get = const platform::Error& (*)();
  const struct {
    Get get;
    const char* text;
  } all[] = {
      {ErrMivobits, "mivobits: fxxk"},
  };
  for (std::size_t i = 0; i < std::size(all); ++i) {
    EXPECT_EQ(all[i].get().Text(), all[i].text);
    EXPECT_EQ(all[i].get(), all[i].get()) << all[i].text;
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(all[i].get(), all[j].get()) << all[i].text;
  }
  EXPECT_FALSE(platform::Is(platform::Error::New(all[0].text), all[0].get()));
}

}  // namespace
}  // namespace mivobits
