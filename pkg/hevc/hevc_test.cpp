/*
 * Checks the NAL unit type name table against a full list: same size, each listed type has its
 * name, and every other value from 0 to 255 has no entry.
 */
#include "pkg/hevc/hevc.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace hevc {
namespace {

TEST(HevcNamesTest, ListedTypesHaveNamesGapsHaveNone) {
  const std::map<int, std::string> want = {
      {0, "TrailN"},   {1, "TrailR"},     {2, "TsaN"},       {3, "TsaR"},       {4, "StsaN"},     {5, "StsaR"},
      {6, "RadlN"},    {7, "RadlR"},      {8, "RaslN"},      {9, "RaslR"},      {16, "BlaWlp"},   {17, "BlaWradl"},
      {18, "BlaNlp"},  {19, "IDR"},       {20, "IDRNLP"},    {21, "CRANUT"},    {22, "IrapVcl22"}, {23, "IrapVcl23"},
      {32, "VPS"},     {33, "SPS"},       {34, "PPS"},       {35, "AUD"},       {39, "SEI"},      {40, "SEISuffix"},
  };
  const auto& names = NaluTypeNames();
  EXPECT_EQ(names.size(), want.size());
  // Each listed type has its name; the reserved ranges (10-15, 24-31,
  // 36-38, 41 and above) have none.
  for (int type = 0; type < 256; ++type) {
    // Looping over all 256 values covers every possible key, so any stray entry in the table is
    // caught.
    auto it = names.find(static_cast<std::uint8_t>(type));
    auto w = want.find(type);
    if (w == want.end()) {
      EXPECT_EQ(it, names.end()) << type;
    } else {
      // ASSERT ends the test here, so it->second is never read through end().
      ASSERT_NE(it, names.end()) << type;
      EXPECT_EQ(it->second, w->second) << type;
    }
  }
}

}  // namespace
}  // namespace hevc
