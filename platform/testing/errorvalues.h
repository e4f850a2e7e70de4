// One check for a package's fixed error values, for tests.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace platform::testing {

// A package error value, by the function that gives it, and its text.
struct ErrorValue {
  const Error& (*get)();
  const char* text;
};

// Each value is set, has its text, is the same value on every call and
// differs from every other value listed; an error made anew with the same
// text is not it (values are compared by identity, never by text).
inline void ExpectErrorValues(std::initializer_list<ErrorValue> values) {
  const std::vector<ErrorValue> all(values);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Error& e = all[i].get();
    ASSERT_TRUE(e) << all[i].text;
    EXPECT_EQ(e.Text(), all[i].text);
    EXPECT_EQ(e, all[i].get()) << all[i].text;
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(e, all[j].get()) << all[i].text << " vs " << all[j].text;
    EXPECT_FALSE(Is(Error::New(all[i].text), e)) << all[i].text;
  }
}

}  // namespace platform::testing
