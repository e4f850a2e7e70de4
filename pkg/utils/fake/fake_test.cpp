#include "pkg/utils/fake/fake.h"

#include <cstddef>
#include <iterator>

#include <gtest/gtest.h>

namespace fake {
namespace {

TEST(FakeValuesTest, ErrorValuesHaveTheirTextsAndIdentities) {
  using Get = const platform::Error& (*)();
  const struct {
    Get get;
    const char* text;
  } all[] = {
      {ErrFakeWriter, "mivo.fake: a fake writer error"},
  };
  for (std::size_t i = 0; i < std::size(all); ++i) {
    EXPECT_EQ(all[i].get().Text(), all[i].text);
    EXPECT_EQ(all[i].get(), all[i].get()) << all[i].text;
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(all[i].get(), all[j].get()) << all[i].text;
  }
  EXPECT_FALSE(platform::Is(platform::Error::New(all[0].text), all[0].get()));
}

}  // namespace
}  // namespace fake
