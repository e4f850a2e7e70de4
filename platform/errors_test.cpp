#include "platform/errors.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fmt.h"
#include "platform/scope.h"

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

// A boundary gives its step's own error as it is, and what the step throws
// as "exception <type>[: <what>]"; a PanicError goes through it.
TEST(ContainedTest, ThrownBecomesTheStepsError) {
  const Error own = Error::New("own");
  EXPECT_EQ(Contained([&] { return own; }), own);
  EXPECT_FALSE(Contained([] { return Error(); }));

  struct Case {
    std::function<Error()> step;
    std::string text;
  };
  const Case cases[] = {
      {[]() -> Error { throw std::runtime_error("disk gone"); }, "exception std::runtime_error: disk gone"},
      {[]() -> Error { throw std::bad_alloc(); }, "exception std::bad_alloc: std::bad_alloc"},
      {[]() -> Error { throw 7; }, "exception int"},
  };
  for (const auto& c : cases) EXPECT_EQ(Contained(c.step).Text(), c.text);
}

// A PanicError unwinds its thread through every boundary, so that the steps
// pending on the way out run, and then ends the process at the thread's
// outermost step.
TEST(ContainedTest, APanicUnwindsTheThreadThenEndsTheProcess) {
  auto panicking = [] {
    const ScopeExit pending([] { std::fputs("pending step ran\n", stderr); });
    (void)Contained([]() -> Error {
      return Contained([]() -> Error { throw PanicError("the end"); });
    });
    std::fputs("went on after the panic\n", stderr);
  };
  EXPECT_EXIT(Outermost(panicking), ::testing::KilledBySignal(SIGABRT), "pending step ran\n.*PanicError.*the end");
  // On a thread of its own, too.
  EXPECT_EXIT(std::thread([&] { Outermost(panicking); }).join(), ::testing::KilledBySignal(SIGABRT),
              "pending step ran\n.*PanicError.*the end");
}

}  // namespace
}  // namespace platform
