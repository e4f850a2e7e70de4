/*
 * Tests the JSON presence checks against small records whose field tables hold plain, embedded,
 * nested, list, pointer and unnamed members. New and Init are tested for which top-level values
 * they accept and for keeping the object on failure. Exist is tested path by path.
 * CollectNotExistFields is tested for table order, prefix filtering, pointer targets and refusing
 * non-records, with parse errors taking precedence.
 */
#include "pkg/utils/mivojson/mivojson.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mivojson {
namespace {


// Serves as the nested section Section::Deep and as the element and pointee type in Root, where it
// must stay a single leaf.
struct Leaf {
  std::string A;
  std::int64_t B = 0;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("A", "a", &Leaf::A), platform::Field("B", "b", &Leaf::B));
  }
};

// Embedded in Section, so its member is listed under the section's prefix as sec.x.
struct Common {
  std::string X;
  static constexpr auto Fields() { return std::make_tuple(platform::Field("X", "x", &Common::X)); }
};

// Gives the keys sec.enable, sec.x, sec.deep.a and sec.deep.b, in that order.
struct Section {
  bool Enable = false;
  Common Shared;
  Leaf Deep;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Enable", "enable", &Section::Enable),
                           platform::Embedded("Common", &Section::Shared),
                           platform::Field("Deep", "deep", &Section::Deep));
  }
};

// Its table order gives the expected list all; Internal has a null JSON name and is skipped.
struct Root {
  std::string Version;
  Section Sec;
  std::vector<Leaf> List;
  Leaf* Ref = nullptr;
  std::string Internal;  // no JSON member
  std::string Last;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Version", "version", &Root::Version),
                           platform::Field("Sec", "sec", &Root::Sec), platform::Field("List", "list", &Root::List),
                           platform::Field("Ref", "ref", &Root::Ref),
                           platform::Field("Internal", nullptr, &Root::Internal),
                           platform::Field("Last", "last", &Root::Last));
  }
};

TEST(MivoJsonTest, NewTakesObjectsAndNull) {
  struct Case {
    const char* text;
    const char* err;  // nullptr: no error
  };
  const Case cases[] = {
      {R"({"a": 1})", nullptr},
      {"null", nullptr},
      {" {} ", nullptr},
      {"[1]", "json: cannot decode array into value of type object"},
      {"5", "json: cannot decode number into value of type object"},
      {R"("s")", "json: cannot decode string into value of type object"},
  };
  for (const auto& c : cases) {
    auto [j, err] = New(c.text);
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << c.text << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.err) << c.text;
    }
  }
  EXPECT_THAT(New("{").err.Text(), testing::StartsWith("json: parse error"));
  // Null gives an object with no members, so even the empty path finds nothing.
  EXPECT_FALSE(New("null").value.Exist(""));

  Json j = New(R"({"a": 1})").value;
  // An array at the top level is refused before obj_ is assigned, so the returned error is truthy.
  EXPECT_TRUE(j.Init("[]"));
  EXPECT_TRUE(j.Exist("a"));  // a failed Init keeps the old object
}

// Each case parses one document and asks one dotted path.
TEST(MivoJsonTest, Exist) {
  struct Case {
    const char* doc;
    const char* path;
    bool want;
  };
  // For a.b.c on {"a": {"b": 1, "c": 1}}, b is found but is a number, so descent stops there and
  // the sibling c is never a step of the path.
  const Case cases[] = {
      {R"({"log": null})", "log.level", false},
      {R"({"log": {"level": null}})", "log.level", true},
      {R"({"log": 5})", "log.level", false},
      {R"({"log": "x"})", "log.level", false},
      {R"({"log": [{"level": 1}]})", "log.level", false},
      {R"({"log": null})", "log", true},
      {R"({"log": {}})", "log", true},
      {R"({"log": {}})", "log.level", false},
      {R"({"Log": {"level": 1}})", "log.level", false},
      {R"({"log": {"Level": 1}})", "log.level", false},
      {R"({"a": {"b": {"c": false}}})", "a.b.c", true},
      {R"({"a": {"b": {"d": 1}}})", "a.b.c", false},
      {R"({"a": {"b": 1, "c": 1}})", "a.b.c", false},
      {R"({"a": {"c": 1}, "b": {"c": 1}})", "a.b.c", false},
      {R"({"a": {"b": {"c": 1}}})", "a.c", false},
      {R"({"a.b": 1})", "a.b", false},
      {R"({"": 1})", "", true},
      {R"({})", "", false},
      // A name given twice: the decoder merges both, so either one counts.
      {R"({"dvr": {"out_path": "/a"}, "dvr": {"idx_path": "/b"}})", "dvr.idx_path", true},
      {R"({"dvr": {"out_path": "/a"}, "dvr": {"idx_path": "/b"}})", "dvr.out_path", true},
      {R"({"dvr": 1, "dvr": {"idx_path": "/b"}})", "dvr.idx_path", true},
      {R"({"dvr": {"out_path": "/a"}, "dvr": {"idx_path": "/b"}})", "dvr.depth", false},
  };
  for (const auto& c : cases) {
    auto [j, err] = New(c.doc);
    ASSERT_FALSE(err) << c.doc;
    EXPECT_EQ(j.Exist(c.path), c.want) << c.doc << " " << c.path;
  }
}

TEST(MivoJsonTest, CollectNotExistFieldsListsAbsentLeavesInTableOrder) {
  const std::vector<std::string> all = {"version", "sec.enable", "sec.x", "sec.deep.a", "sec.deep.b",
                                        "list",    "ref",        "last"};
  struct Case {
    const char* text;
    std::vector<std::string> ignore;
    std::vector<std::string> want;
  };
  // Trace of the fifth case: null x still counts, deep is 5 so both deep leaves are absent, and
  // null list and {} ref count as leaves. "la" drops last but not list, the empty prefix drops
  // every key, and "version." does not match version itself.
  const Case cases[] = {
      {"{}", {}, all},
      {"null", {}, all},
      {R"({"Version": "v", "sec": null, "SEC": {"enable": true}})", {}, all},
      {R"({"version": "", "sec": {"enable": false, "x": "", "deep": {"a": null, "b": 0}}, "list": [],
          "ref": null, "last": ""})",
       {},
       {}},
      {R"({"sec": {"x": null, "deep": 5}, "list": null, "ref": {}})", {}, {"version", "sec.enable", "sec.deep.a",
                                                                             "sec.deep.b", "last"}},
      {"{}", {"sec.", "la"}, {"version", "list", "ref"}},
      {"{}", {"sec.deep"}, {"version", "sec.enable", "sec.x", "list", "ref", "last"}},
      {"{}", {"", "x"}, {}},
      {"{}", {"version.", "sec.enable.", "zzz"}, all},
  };
  for (const auto& c : cases) {
    // Root{} is passed only for its type.
    auto [keys, err] = CollectNotExistFields(c.text, Root{}, c.ignore);
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(keys, c.want) << c.text;
  }

  // A pointer to a record stands for the record; only its type is used.
  const Root* none = nullptr;
  Root root;
  EXPECT_EQ(CollectNotExistFields("{}", none, {}).value, all);
  EXPECT_EQ(CollectNotExistFields("{}", &root, {}).value, all);
}

TEST(MivoJsonTest, CollectNotExistFieldsRefusesNonRecords) {
  Root root;
  Root* pointer = &root;
  Root** twice = &pointer;
  const std::string text = "{}";
  // A pointer to a pointer is neither a record nor a record pointer, so it takes the error branch.
  const platform::Error errs[] = {
      CollectNotExistFields(text, std::string("x"), {}).err,
      CollectNotExistFields(text, 5, {}).err,
      CollectNotExistFields(text, twice, {"log."}).err,
      CollectNotExistFields(text, std::vector<Root>{}, {}).err,
  };
  for (const auto& err : errs) {
    EXPECT_EQ(err, ErrMivoJson());  // the one value, by identity
  }
  EXPECT_EQ(ErrMivoJson().Text(), "mivojson: fxxk");

  // The text is parsed first: a parse error wins, for records and others.
  for (const auto& err : {CollectNotExistFields("{", root, {}).err, CollectNotExistFields("[]", 5, {}).err}) {
    // Both "{" and "[]" fail inside New, before the type is examined, so even the non-record 5
    // gets the reader's error.
    EXPECT_TRUE(err);
    EXPECT_NE(err, ErrMivoJson());
  }
}

}  // namespace
}  // namespace mivojson
