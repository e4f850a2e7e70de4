/*
 * Checks Sprintf, Sprint and ToString against expected strings: verbs with flags and widths,
 * wrong-verb, missing and extra operand messages, absent values, lists, byte lists, maps, records
 * and pointers to records, and print-style joining. Inner and Outer are records through their
 * Fields() tables, and Outer holds Inner through Embedded under the name "MuxerConfig".
 */
#include "platform/fmt.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace platform::fmt {
namespace {

struct Inner {
  std::string OutPath;
  std::int64_t FragmentNum = 0;
  static constexpr auto Fields() {
    // The first string given to Field is the name that %+v prints before the colon, as in
    // "OutPath:/tmp/hls".
    return std::make_tuple(Field("OutPath", "out_path", &Inner::OutPath),
                           Field("FragmentNum", "fragment_num", &Inner::FragmentNum));
  }
};

struct Outer {
  bool Enable = false;
  Inner Muxer;
  std::vector<std::string> Ips;
  static constexpr auto Fields() {
    // Under %+v the embedded Inner prints as "MuxerConfig:{...}": its own braces under the name
    // given to Embedded.
    return std::make_tuple(Field("Enable", "enable", &Outer::Enable), Embedded("MuxerConfig", &Outer::Muxer),
                           Field("Ips", "ips", &Outer::Ips));
  }
};

TEST(FmtTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  // The smallest int64, written as max negated minus one because the literal 9223372036854775808
  // does not fit a signed 64-bit integer.
  std::int64_t big = -9223372036854775807LL - 1;
  // An int literal operand is named "int32" in the wrong-verb message, the name IntTypeName gives
  // std::int32_t; the map prints in key order because std::map keeps its keys sorted, so
  // {"b",2},{"a",1} gives "map[a:1 b:2]".
  const Case cases[] = {
      {Sprintf("%s=%d", "a", 42), "a=42"},
      {Sprintf("%d%%", 57), "57%"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", "Инстанс"), "\"Инстанс\""},
      {Sprintf("%q", "a\xff\xc0\x80\xe2\x82"), "\"a\\xff\\xc0\\x80\\xe2\\x82\""},
      {Sprintf("%q", "\a\b\f\v\x7f\x01"), "\"\\a\\b\\f\\v\\x7f\\x01\""},
      {Sprintf("%c", 0x416), "Ж"},
      {Sprintf("%d", big), "-9223372036854775808"},
      {Sprintf("%05d|%-4d|%4s", 42, 7, "x"), "00042|7   |   x"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int32=5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA x)"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", Error::New("boom")), "boom"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%v", std::vector<std::string>{"url", "ip"}), "[url ip]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%s", std::vector<std::uint8_t>{'h', 'i'}), "hi"},
      {Sprintf("%v", std::vector<std::uint8_t>{1, 2}), "[1 2]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FmtTest, Records) {
  Outer o;
  o.Muxer.OutPath = "/tmp/hls";
  o.Muxer.FragmentNum = 6;
  o.Ips = {"1.2.3.4"};
  EXPECT_EQ(Sprintf("%v", o), "{false {/tmp/hls 6} [1.2.3.4]}");
  EXPECT_EQ(Sprintf("%+v", o), "{Enable:false MuxerConfig:{OutPath:/tmp/hls FragmentNum:6} Ips:[1.2.3.4]}");
  auto p = std::make_shared<Outer>(o);
  // A shared_ptr operand at depth 0 pointing to a record prints "&" followed by the record, not an
  // address.
  EXPECT_EQ(Sprintf("%+v", p), "&{Enable:false MuxerConfig:{OutPath:/tmp/hls FragmentNum:6} Ips:[1.2.3.4]}");
  std::shared_ptr<Outer> none;
  EXPECT_EQ(Sprintf("%+v", none), "<nil>");
  EXPECT_EQ(ToString(o.Muxer, true), "{OutPath:/tmp/hls FragmentNum:6}");
}

TEST(FmtTest, PrintStyleJoin) {
  EXPECT_EQ(Sprint(1, 2), "1 2");
  // A blank goes only between two neighbours that are both not texts: 1 and 2 gain one, but "a",1
  // and 1,"b" do not.
  EXPECT_EQ(Sprint("a", 1, "b"), "a1b");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(std::string("x"), 1, 2, "y", true), "x1 2ytrue");
  // An Error is not a text operand, so it is joined to the number by a blank.
  EXPECT_EQ(Sprint(Error::New("e"), 3), "e 3");
  EXPECT_EQ(Sprint(), "");
}

}  // namespace
}  // namespace platform::fmt
