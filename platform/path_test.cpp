/*
 * Tests the path helpers against tables of cases: joining two paths and cleaning the result,
 * taking a path's directory, and whether one path lies strictly below another when compared by
 * whole elements.
 */
#include "platform/path.h"

#include <string>

#include <gtest/gtest.h>

namespace platform::path {
namespace {

TEST(PathTest, JoinCleansAndBelowComparesElements) {
  const struct {
    std::string a, b, joined;
  } joins[] = {
      {"/data/out", "123", "/data/out/123"},
      {"/data/out/", "123", "/data/out/123"},
      {"out//x/./", "y/", "out/x/y"},
      {"out", "../y", "y"},
      {"/", "../y", "/y"},
      {"", "123", "123"},
      {"out", "", "out"},
      {"", "", ""},
      {"../a", "../../b", "../../b"},
      {"out", "/abs", "out/abs"},
  };
  // A failing case prints both inputs so its row can be found. In the table, "../y" climbs out of
  // "out" to give "y", and an absolute second part still joins under the first.
  for (const auto& j : joins) EXPECT_EQ(JoinPath(j.a, j.b), j.joined) << j.a << " + " << j.b;

  EXPECT_EQ(DirPath("/data/out/cam/2024/3/5/7.ts"), "/data/out/cam/2024/3/5");
  EXPECT_EQ(DirPath("out"), ".");
  EXPECT_EQ(DirPath("/out"), "/");

  const struct {
    std::string base, path;
    bool below;
  } belows[] = {
      {"/data/out", "/data/out/cam", true},
      {"/data/out/", "/data/out/cam/2024", true},
      {"/data/out", "/data/out", false},
      {"/data/out", "/data/outside", false},
      {"/data/out", "/data", false},
      {"/", "/x", true},
      {"", "cam", true},
      {".", "../cam", false},
      {"..", "../..", false},
      {"..", "../cam", true},
      {"out", "/out/cam", false},
  };
  // A path equal to its base is not below it, and neither is one that only shares a prefix
  // ("/data/outside").
  for (const auto& b : belows) EXPECT_EQ(IsBelow(b.base, b.path), b.below) << b.base << " / " << b.path;
}

}  // namespace
}  // namespace platform::path
