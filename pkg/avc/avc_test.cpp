/*
 * Checks the H.264 name tables against expected maps over every byte value, so an extra entry
 * fails as surely as a missing or wrong one.
 */
#include "pkg/avc/avc.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace avc {
namespace {

// Returns the table's name for type, or nothing; type is cast to a byte, so callers keep it within
// 0 to 255.
std::optional<std::string> lookup(const std::map<std::uint8_t, std::string>& names, int type) {
  auto it = names.find(static_cast<std::uint8_t>(type));
  if (it == names.end()) return std::nullopt;
  return it->second;
}

TEST(AvcNamesTest, NaluTypes) {
  const std::map<int, std::string> want = {
      {1, "SLICE"}, {5, "IDR"}, {6, "SEI"}, {7, "SPS"}, {8, "PPS"}, {9, "AUD"}, {12, "FD"},
  };
  // Every listed type has its name; reserved and unlisted types have none.
  for (int type = 0; type < 256; ++type) {
    auto it = want.find(type);
    EXPECT_EQ(lookup(NaluTypeNames(), type), it == want.end() ? std::nullopt : std::optional(it->second)) << type;
  }
}

// Types 5 to 9 must repeat the names of 0 to 4.
TEST(AvcNamesTest, SliceTypesFiveToNineRepeatZeroToFour) {
  const std::map<int, std::string> want = {
      {0, "P"}, {1, "B"}, {2, "I"}, {3, "SP"}, {4, "SI"}, {5, "P"}, {6, "B"}, {7, "I"}, {8, "SP"}, {9, "SI"},
  };
  for (int type = 0; type < 256; ++type) {
    auto it = want.find(type);
    EXPECT_EQ(lookup(SliceTypeNames(), type), it == want.end() ? std::nullopt : std::optional(it->second)) << type;
  }
}

}  // namespace
}  // namespace avc
