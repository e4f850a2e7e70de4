/*
 * Checks decoding and encoding against a few record types whose field tables cover every supported
 * field kind: bool, signed and unsigned integers, strings, lists, nested records and one embedded
 * record. Each test builds fresh records, decodes texts through Unmarshal or Decode, and checks
 * fields directly or by comparing Marshal output. The texts cover member names that match exactly
 * or only ignoring case, repeated members, null and absent members, and very large objects. They
 * also cover integers at and past their bounds, the exact wording of type and parse errors, and
 * encoding order.
 */
#include "platform/json.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::json {
namespace {

// Embedded in Sample, so its members out_path and fragment_num stand at Sample's own top level in
// JSON.
struct Muxer {
  std::string OutPath;
  std::int64_t FragmentNum = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("OutPath", "out_path", &Muxer::OutPath),
                           Field("FragmentNum", "fragment_num", &Muxer::FragmentNum));
  }
};

// The element type of Sample::Items, so error paths can reach into a list of records, such as
// items[1].ips[0].
struct Item {
  std::string Name;
  std::vector<std::string> Ips;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "name", &Item::Name), Field("Ips", "ips", &Item::Ips));
  }
};

// Held by Sample as an ordinary field named "inner", so its members nest under that name, and
// repeated "inner" objects merge into it.
struct Inner {
  std::string A;
  std::string B;
  static constexpr auto Fields() { return std::make_tuple(Field("A", "a", &Inner::A), Field("B", "b", &Inner::B)); }
};

// Pct is uint8 so that range checks have small bounds (0 to 255). The table order here fixes the
// member order that encoding writes.
struct Sample {
  bool Enable = false;
  std::int64_t Count = 0;
  std::uint8_t Pct = 0;
  std::string Name;
  Muxer Mux;
  Inner Nested;
  std::vector<std::string> Tags;
  std::vector<Item> Items;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enable", "enable", &Sample::Enable), Field("Count", "count", &Sample::Count),
                           Field("Pct", "pct", &Sample::Pct), Field("Name", "name", &Sample::Name),
                           Embedded("Muxer", &Sample::Mux), Field("Nested", "inner", &Sample::Nested),
                           Field("Tags", "tags", &Sample::Tags), Field("Items", "items", &Sample::Items));
  }
};

// Two fields whose JSON names differ only in letter case.
struct Pair {
  std::int64_t Lower = 0;
  std::int64_t Upper = 0;
  static constexpr auto Fields() {
    // Lower is listed first, so a name such as "Ab" that matches both only when case is ignored
    // goes to Lower.
    return std::make_tuple(Field("Lower", "ab", &Pair::Lower), Field("Upper", "AB", &Pair::Upper));
  }
};

TEST(JsonTest, DecodesEveryFieldKind) {
  Sample s;
  // "unknown" matches no field and is skipped whatever it holds. "out_path" and "fragment_num"
  // reach Mux only through the embedding.
  Error err = Unmarshal(R"({"enable": true, "count": -7, "pct": 255, "name": "cam", "out_path": "/hls",
      "fragment_num": 6, "inner": {"a": "x", "b": "y"}, "tags": ["t1", "t2"],
      "items": [{"name": "i1", "ips": ["1.1.1.1"]}, {"name": "i2"}], "unknown": {"deep": [1, 2]}})",
                        &s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(s.Enable);
  EXPECT_EQ(s.Count, -7);
  EXPECT_EQ(s.Pct, 255);
  EXPECT_EQ(s.Name, "cam");
  EXPECT_EQ(s.Mux.OutPath, "/hls");
  EXPECT_EQ(s.Mux.FragmentNum, 6);
  EXPECT_EQ(s.Nested.A, "x");
  EXPECT_EQ(s.Nested.B, "y");
  EXPECT_THAT(s.Tags, testing::ElementsAre("t1", "t2"));
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.Items[0].Name, "i1");
  EXPECT_THAT(s.Items[0].Ips, testing::ElementsAre("1.1.1.1"));
  EXPECT_EQ(s.Items[1].Name, "i2");
  // The second item gives no "ips", so that element keeps its value-initialised empty list.
  EXPECT_TRUE(s.Items[1].Ips.empty());

  // The generic (sorted) nlohmann value decodes the same way.
  Sample t;
  // nlohmann::json sorts its keys rather than keeping document order. "COUNT" still matches
  // "count" through the case-ignoring pass.
  ASSERT_FALSE(Decode(nlohmann::json::parse(R"({"COUNT": 3, "out_path": "/p"})"), &t));
  EXPECT_EQ(t.Count, 3);
  EXPECT_EQ(t.Mux.OutPath, "/p");
}

TEST(JsonTest, NullAndAbsentMembersLeaveFields) {
  Sample s;
  s.Enable = true;
  s.Count = 5;
  s.Name = "keep";
  s.Mux.FragmentNum = 4;
  s.Nested = {"a0", "b0"};
  s.Tags = {"t"};
  s.Items = {{"i", {}}};
  // A member of a nested object can be null too: "a" keeps its old value while "b" is set.
  ASSERT_FALSE(Unmarshal(R"({"enable": null, "count": null, "name": null, "fragment_num": null,
      "inner": {"a": null, "b": "b1"}, "tags": null, "items": null})",
                         &s));
  EXPECT_TRUE(s.Enable);
  EXPECT_EQ(s.Count, 5);
  EXPECT_EQ(s.Name, "keep");
  EXPECT_EQ(s.Mux.FragmentNum, 4);
  EXPECT_EQ(s.Nested.A, "a0");  // a nested object fills only what it gives
  EXPECT_EQ(s.Nested.B, "b1");
  EXPECT_THAT(s.Tags, testing::ElementsAre("t"));
  EXPECT_EQ(s.Items.size(), 1u);

  // A top-level null and an empty object both decode without error and change nothing.
  ASSERT_FALSE(Unmarshal("null", &s));
  ASSERT_FALSE(Unmarshal("{}", &s));
  EXPECT_EQ(s.Count, 5);

  // A given list replaces the old one.
  ASSERT_FALSE(Unmarshal(R"({"tags": []})", &s));
  EXPECT_TRUE(s.Tags.empty());
}

TEST(JsonTest, MemberNamesMatchExactlyElseIgnoringCase) {
  struct Case {
    const char* text;
    std::int64_t lower, upper;
  };
  // Trace of the fourth case: "aB" has no exact match, so it folds to the first field, giving
  // Lower = 1. Then "AB" matches Upper exactly, giving Upper = 2. "a_b" matches neither name, so
  // both fields stay 0.
  const Case cases[] = {
      {R"({"ab": 1})", 1, 0},
      {R"({"AB": 1})", 0, 1},  // the exact match wins over the earlier fold match
      {R"({"Ab": 1})", 1, 0},  // no exact match: the first field that matches ignoring case
      {R"({"aB": 1, "AB": 2})", 1, 2},
      {R"({"a_b": 1})", 0, 0},
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_FALSE(Unmarshal(c.text, &p)) << c.text;
    EXPECT_EQ(p.Lower, c.lower) << c.text;
    EXPECT_EQ(p.Upper, c.upper) << c.text;
  }

  Sample s;
  // Case folding applies at every level: "Inner" finds the field, its "A" finds Inner::A, and
  // "OUT_PATH" reaches the embedded Muxer.
  ASSERT_FALSE(Unmarshal(R"({"Enable": true, "OUT_PATH": "/x", "Inner": {"A": "v"}})", &s));
  EXPECT_TRUE(s.Enable);
  EXPECT_EQ(s.Mux.OutPath, "/x");
  EXPECT_EQ(s.Nested.A, "v");
}

TEST(JsonTest, RepeatedMembersDecodeInDocumentOrder) {
  // Each text decodes like the one beside it: a repeated member, spelt
  // exactly alike or in another letter case, decodes once per occurrence
  // into the same field, so records merge and the last value stands.
  struct Case {
    const char* text;
    const char* same_as;
  };
  // Third case traced: the first "inner" sets a=x and b=y, and the second gives only a, so a
  // becomes z while b stays y.
  const Case cases[] = {
      {R"({"inner": {"a": "x"}, "inner": {"b": "y"}})", R"({"inner": {"a": "x", "b": "y"}})"},
      {R"({"inner": {"a": "x"}, "INNER": {"b": "y"}})", R"({"inner": {"a": "x", "b": "y"}})"},
      {R"({"inner": {"a": "x", "b": "y"}, "inner": {"a": "z"}})", R"({"inner": {"a": "z", "b": "y"}})"},
      {R"({"inner": {"a": "x"}, "Inner": {"a": "y"}, "inner": {"a": "z"}})", R"({"inner": {"a": "z"}})"},
      {R"({"inner": {"a": "x"}, "inner": null, "inner": {}})", R"({"inner": {"a": "x"}})"},
      {R"({"inner": {"a": "x", "a": "y", "A": "z", "a": "w"}})", R"({"inner": {"a": "w"}})"},
      {R"({"count": 1, "count": 2})", R"({"count": 2})"},
      {R"({"count": 1, "COUNT": 2, "count": 3})", R"({"count": 3})"},
      {R"({"name": "a", "name": null})", R"({"name": "a"})"},
      {R"({"out_path": "/a", "out_path": "/b", "OUT_PATH": "/c", "out_path": "/d"})", R"({"out_path": "/d"})"},
      {R"({"tags": ["a"], "tags": ["b"]})", R"({"tags": ["b"]})"},
      {R"({"items": [{"name": "x"}], "items": [{"ips": ["1"]}]})", R"({"items": [{"ips": ["1"]}]})"},
      {R"({"items": [{"name": "x", "name": "y"}]})", R"({"items": [{"name": "y"}]})"},
  };
  for (const auto& c : cases) {
    Sample got, want;
    ASSERT_FALSE(Unmarshal(c.text, &got)) << c.text;
    ASSERT_FALSE(Unmarshal(c.same_as, &want)) << c.same_as;
    // Comparing the encoded text compares every field in table order at once.
    EXPECT_EQ(Marshal(got), Marshal(want)) << c.text;
  }

  // A later occurrence of the wrong type still fails.
  Sample s;
  // The error names the field by its table name "inner", and decoding stops at that member.
  EXPECT_EQ(Unmarshal(R"({"inner": {"a": "x"}, "inner": 5})", &s).Text(),
            "json: cannot decode number into field inner of type object");
}

TEST(JsonTest, LargeObjectsParseAndDecode) {
  // Two hundred thousand members, the fields' own ones last.
  constexpr int kMembers = 200000;
  std::string text = "{";
  // Each filler member is an object, so the builder opens and closes a container per member. Names
  // m0 and up match no field of Sample.
  for (int i = 0; i < kMembers; ++i) text += "\"m" + std::to_string(i) + "\":{\"from\":" + std::to_string(i) + "},";
  // "INNER" comes after "inner", so both are decoded: A comes from the first and B from the last.
  text += R"("inner": {"a": "first"}, "count": 42, "INNER": {"b": "last"}})";

  auto [value, err] = Parse(text);
  ASSERT_FALSE(err) << err.Text();
  // The 200000 filler members plus "inner", "count" and "INNER"; every member stays a member of
  // its own.
  ASSERT_EQ(value.size(), kMembers + 3u);
  auto it = value.begin();
  EXPECT_EQ(it.key(), "m0");
  // From the first member, kMembers - 1 steps reach the last filler member, m199999.
  std::advance(it, kMembers - 1);
  EXPECT_EQ(it.key(), "m" + std::to_string(kMembers - 1));
  EXPECT_EQ(it.value().at("from"), kMembers - 1);

  Sample s;
  ASSERT_FALSE(Decode(value, &s));
  EXPECT_EQ(s.Count, 42);
  EXPECT_EQ(s.Nested.A, "first");
  EXPECT_EQ(s.Nested.B, "last");
}

TEST(JsonTest, IntegersWithinRange) {
  struct Case {
    const char* text;
    std::int64_t count;
    std::uint8_t pct;
  };
  const Case cases[] = {
      {R"({"count": 9223372036854775807, "pct": 255})", INT64_MAX, 255},
      {R"({"count": -9223372036854775808, "pct": 0})", INT64_MIN, 0},
      {R"({"count": -0, "pct": 1})", 0, 1},
  };
  for (const auto& c : cases) {
    Sample s;
    Error err = Unmarshal(c.text, &s);
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(s.Count, c.count) << c.text;
    EXPECT_EQ(s.Pct, c.pct) << c.text;
  }
}

TEST(JsonTest, ValuesThatDoNotFitFailNamingTheField) {
  struct Case {
    const char* text;
    const char* want;
  };
  // 1.0 fails although it is whole, because any fraction or exponent parses as a float, and 1e2
  // shows as the float's dump, 100.0. The number appears only for integer targets, so "name":
  // 12345 shows none. Top-level texts that are not objects fail with "value of type", since there
  // is no field path.
  const Case cases[] = {
      {R"({"count": "3"})", "json: cannot decode string into field count of type int64"},
      {R"({"count": 1.5})", "json: cannot decode number 1.5 into field count of type int64"},
      {R"({"count": 1.0})", "json: cannot decode number 1.0 into field count of type int64"},
      {R"({"count": 1e2})", "json: cannot decode number 100.0 into field count of type int64"},
      {R"({"count": 9223372036854775808})",
       "json: cannot decode number 9223372036854775808 into field count of type int64"},
      {R"({"count": true})", "json: cannot decode bool into field count of type int64"},
      {R"({"pct": 256})", "json: cannot decode number 256 into field pct of type uint8"},
      {R"({"pct": 300})", "json: cannot decode number 300 into field pct of type uint8"},
      {R"({"pct": -1})", "json: cannot decode number -1 into field pct of type uint8"},
      {R"({"name": 12345})", "json: cannot decode number into field name of type string"},
      {R"({"enable": "true"})", "json: cannot decode string into field enable of type bool"},
      {R"({"fragment_num": "6"})", "json: cannot decode string into field fragment_num of type int64"},
      {R"({"inner": 5})", "json: cannot decode number into field inner of type object"},
      {R"({"inner": {"b": []}})", "json: cannot decode array into field inner.b of type string"},
      {R"({"tags": "a"})", "json: cannot decode string into field tags of type []string"},
      {R"({"tags": ["a", 1]})", "json: cannot decode number into field tags[1] of type string"},
      {R"({"items": [{"name": "x"}, {"ips": [true]}]})",
       "json: cannot decode bool into field items[1].ips[0] of type string"},
      {R"({"items": [1]})", "json: cannot decode number into field items[0] of type object"},
      {"[]", "json: cannot decode array into value of type object"},
      {R"("text")", "json: cannot decode string into value of type object"},
  };
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(Unmarshal(c.text, &s).Text(), c.want) << c.text;
  }
  // A number too large for 64 bits parses as a float: refused as well.
  Sample s;
  // This value is below INT64_MIN, so it parses as a float, and its dump begins in exponent form.
  EXPECT_THAT(Unmarshal(R"({"count": -9223372036854775809})", &s).Text(),
              testing::StartsWith("json: cannot decode number -9.2"));
}

TEST(JsonTest, ParseErrorsReadLikeADecoderAndEchoNoInput) {
  // The bad texts are: empty input, an unclosed object, an unterminated string, a raw newline
  // inside a string, trailing text, and single quotes. The library's message would echo input
  // after "last read".
  const char* texts[] = {"", "{", R"({"name": "hunter2)", "{\"name\": \"hunter2\n\"}", "{} x", "{'a': 1}"};
  for (const char* text : texts) {
    Sample s;
    std::string err = Unmarshal(text, &s).Text();
    EXPECT_THAT(err, testing::StartsWith("json: parse error at line ")) << text;
    // The bracketed exception id is stripped from the front of the message.
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("json.exception"))) << text;
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("hunter2"))) << text;
  }
}

TEST(JsonTest, EncodesInTableOrderAndRoundTrips) {
  Sample s;
  s.Enable = true;
  s.Count = -1;
  s.Pct = 80;
  s.Name = "n";
  s.Mux = {"/hls", 6};
  s.Nested = {"x", ""};
  s.Tags = {"a"};
  s.Items = {{"i", {"1.2.3.4"}}};
  // Muxer's members appear flat between "name" and "inner", where the embedding stands in Sample's
  // table.
  const std::string want =
      R"({"enable":true,"count":-1,"pct":80,"name":"n","out_path":"/hls","fragment_num":6,)"
      R"("inner":{"a":"x","b":""},"tags":["a"],"items":[{"name":"i","ips":["1.2.3.4"]}]})";
  EXPECT_EQ(Marshal(s), want);
  // A default record still writes every member: empty strings as "" and empty lists as [].
  EXPECT_EQ(Marshal(Sample{}),
            R"({"enable":false,"count":0,"pct":0,"name":"","out_path":"","fragment_num":0,)"
            R"("inner":{"a":"","b":""},"tags":[],"items":[]})");

  Sample back;
  // Decoding the encoded text and encoding it again gives the same bytes.
  ASSERT_FALSE(Unmarshal(want, &back));
  EXPECT_EQ(Marshal(back), want);

  // Bytes that are not UTF-8 do not make encoding fail.
  Item bad{"a\xff", {}};
  // The byte 0xff is not valid UTF-8, so it comes out as U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(Marshal(bad), "{\"name\":\"a\xef\xbf\xbd\",\"ips\":[]}");
}

}  // namespace
}  // namespace platform::json
