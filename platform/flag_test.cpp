/*
 * Tests FlagSet through its public calls, building a fresh TestSet for each case so that no parse
 * state or output carries over. Successful forms must leave the output empty. Errors must write
 * exactly the message, a line break and the usage form. Help requests must write only the usage
 * form. Integer literals are checked one per set, comparing the stored value or the first output
 * line.
 */
#include "platform/flag.h"

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::flag {
namespace {

// A set with one text option "s" (default "dflt") and one integer option
// "n" (default 7), writing to a string.
struct TestSet {
  // Declared before set: members are initialized in order, so the stream exists when set takes its
  // reference.
  std::ostringstream out;
  FlagSet set{"prog", out};
  // These run in member initializers after set is built, so each TestSet starts with both options
  // defined.
  std::string* s = set.String("s", "dflt", "a text");
  std::int64_t* n = set.Int64("n", 7, "a number");
};

// Options appear in alphabetical order, n before s; the integer default is shown bare and the text
// default quoted.
const char kUsageForm[] =
    "Usage of prog:\n"
    "  -n int\n    \ta number (default 7)\n"
    "  -s string\n    \ta text (default \"dflt\")\n";

TEST(FlagParseTest, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    std::int64_t n;
    std::vector<std::string> rest;
  };
  // Each row gives the arguments, the expected s and n, and the leftover arguments. For
  // {"-s","a","b","-n","3"}, parsing stops at "b", n keeps 7, and the rest is b, -n, 3.
  const Case cases[] = {
      {{}, "dflt", 7, {}},
      {{"-s", "a", "-n", "3"}, "a", 3, {}},
      {{"-s=a", "-n=3"}, "a", 3, {}},
      {{"--s", "a", "--n=3"}, "a", 3, {}},
      {{"-s="}, "", 7, {}},
      {{"-s=a=b"}, "a=b", 7, {}},
      // A value may start with a dash.
      {{"-s", "-n", "-n", "-4"}, "-n", -4, {}},
      // The last of repeated options wins.
      {{"-n", "1", "-n", "2"}, "dflt", 2, {}},
      // Parsing stops at the first non-option and after "--".
      {{"-s", "a", "b", "-n", "3"}, "a", 7, {"b", "-n", "3"}},
      {{"-s", "a", "--", "-n", "3"}, "a", 7, {"-n", "3"}},
      {{"-", "-n", "3"}, "dflt", 7, {"-", "-n", "3"}},
      {{"", "-n", "3"}, "dflt", 7, {"", "-n", "3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TestSet t;
    EXPECT_EQ(t.set.Parse(c.args), Outcome::kOk);
    EXPECT_EQ(*t.s, c.s);
    EXPECT_EQ(*t.n, c.n);
    EXPECT_EQ(t.set.Args(), c.rest);
    // A successful parse writes nothing.
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(FlagParseTest, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The rows cover an undefined name after one or two dashes, extra dashes or a bare '=', an
  // option left without a value, and one past INT64_MAX.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-s", "a", "-x", "-n", "1"}, "flag provided but not defined: -x"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-s", "a", "--n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n=пять\t"}, "invalid value \"пять\\t\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TestSet t;
    EXPECT_EQ(t.set.Parse(c.args), Outcome::kError);
    // The whole output is compared: the message line and then the full usage form.
    EXPECT_EQ(t.out.str(), c.message + "\n" + kUsageForm);
  }
}

TEST(FlagParseTest, HelpRequest) {
  // "-help=1" counts as a help request because the value is split off before the name is looked
  // up.
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    SCOPED_TRACE(arg);
    TestSet t;
    // The help argument stands between a valid option and an undefined "-x". Parsing stops at
    // help, so "-x" is never reported.
    EXPECT_EQ(t.set.Parse({"-n", "1", arg, "-x"}), Outcome::kHelp);
    EXPECT_EQ(t.out.str(), kUsageForm);
  }
  // A set that defines "h" gets no help request from it.
  std::ostringstream out;
  FlagSet own("prog", out);
  std::string* h = own.String("h", "", "host");
  // A defined "h" takes "x" as its value and prints nothing.
  EXPECT_EQ(own.Parse({"-h", "x"}), Outcome::kOk);
  EXPECT_EQ(*h, "x");
  EXPECT_EQ(out.str(), "");
}

TEST(FlagParseTest, ProcessWideUsageIsNotCalledByParse) {
  int calls = 0;
  // Usage() is a process-wide reference; it is saved and restored so that later tests see the
  // default.
  std::function<void()> saved = Usage();
  Usage() = [&] { calls++; };
  TestSet t;
  EXPECT_EQ(t.set.Parse({"-h"}), Outcome::kHelp);
  EXPECT_EQ(t.set.Parse({"-x"}), Outcome::kError);
  Usage() = saved;
  // No calls, though both the help and error paths printed the usage form through the set's own
  // PrintUsage.
  EXPECT_EQ(calls, 0);
}

TEST(FlagIntegerTest, BaseZeroLiterals) {
  struct Case {
    std::string text;
    std::int64_t want;
    const char* cause;  // nullptr: accepted
  };
  // The rows cover each base prefix in both cases, signs, underscore placements and both ends of
  // int64. "0_7" is 7 because the leading zero makes it octal and the underscore stands between
  // digits.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"-1", -1, nullptr},
      {"+42", 42, nullptr},
      {"0x1F", 31, nullptr},
      {"0X1f", 31, nullptr},
      {"-0x10", -16, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_1F", 31, nullptr},
      {"0_7", 7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"0x7fffffffffffffff", INT64_MAX, nullptr},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x10000000000000000", 0, "value out of range"},
      {"99999999999999999999", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    FlagSet set("p", out);
    // A default of 99 shows that a failed parse leaves the value unchanged.
    std::int64_t* n = set.Int64("n", 99, "");
    // The text goes in after '=' so that an empty string or a leading blank reaches the parser as
    // it is.
    Outcome got = set.Parse({"-n=" + c.text});
    if (c.cause == nullptr) {
      EXPECT_EQ(got, Outcome::kOk);
      EXPECT_EQ(*n, c.want);
    } else {
      EXPECT_EQ(got, Outcome::kError);
      EXPECT_EQ(*n, 99);
      // Only the message line is compared; the usage form follows it.
      std::string first_line = out.str().substr(0, out.str().find('\n'));
      EXPECT_EQ(first_line, "invalid value \"" + c.text + "\" for flag -n: " + c.cause);
    }
  }
}

// Options are defined out of order to check that the list is sorted by name.
TEST(FlagListTest, OrderKindsAndDefaults) {
  std::ostringstream out;
  FlagSet set("prog", out);
  set.String("zeta", "", "no default shown");
  set.Int64("neg", -1, "negative");
  // The default holds a quote, a backslash and a newline, shown escaped by %q. The "%q" in the
  // help text is printed as it is, because help text is not a format.
  set.String("quoted", "a\"b\\c\nd", "quoted like %q");
  set.Int64("alpha", 0, "zero not shown");
  set.String("x", "Инстанс", "one letter");
  set.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -alpha int\n    \tzero not shown\n"
            "  -neg int\n    \tnegative (default -1)\n"
            "  -quoted string\n    \tquoted like %q (default \"a\\\"b\\\\c\\nd\")\n"
            "  -x string\n    \tone letter (default \"Инстанс\")\n"
            "  -zeta string\n    \tno default shown\n");

  std::ostringstream unnamed_out;
  // An empty name gives the bare "Usage:" header.
  FlagSet unnamed("", unnamed_out);
  unnamed.String("s", "", "t");
  EXPECT_EQ(unnamed.Parse({"-h"}), Outcome::kHelp);
  EXPECT_EQ(unnamed_out.str(), "Usage:\n  -s string\n    \tt\n");
}

}  // namespace
}  // namespace platform::flag
