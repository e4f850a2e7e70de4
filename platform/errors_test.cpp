#include "platform/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fmt.h"

namespace platform {
namespace {

TEST(ErrorTest, IdentityAndChain) {
  Error a = Error::New("a: fxxk");
  Error same_text = Error::New("a: fxxk");
  EXPECT_EQ(a, a);
  EXPECT_NE(a, same_text);
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Text(), "<nil>");

  Error wrapped = fmt::Errorf("db open failed: %w", a);
  Error twice = fmt::Errorf("outer: %w", wrapped);
  EXPECT_EQ(twice.Text(), "outer: db open failed: a: fxxk");
  EXPECT_TRUE(Is(twice, a));
  EXPECT_TRUE(Is(twice, wrapped));
  EXPECT_FALSE(Is(twice, same_text));
  EXPECT_EQ(twice.Unwrap(), wrapped);

  // %v formats the same text but keeps no cause.
  Error flat = fmt::Errorf("get ranges: %v", a);
  EXPECT_EQ(flat.Text(), "get ranges: a: fxxk");
  EXPECT_FALSE(Is(flat, a));
}

TEST(ErrorTest, SystemErrorText) {
  Error e = Error::Sys("open", "/no/such", ENOENT);
  EXPECT_EQ(e.Text(), "open /no/such: no such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_EQ(Error::Sys("mkdir", "", EACCES).Text(), "mkdir: permission denied");
}

}  // namespace
}  // namespace platform
