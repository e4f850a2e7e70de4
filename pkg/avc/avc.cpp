#include "pkg/avc/avc.h"

namespace avc {

const std::map<std::uint8_t, std::string>& NaluTypeNames() {
  // Never destroyed: threads may still read it while the process exits.
  static const auto* names = new std::map<std::uint8_t, std::string>{
      {1, "SLICE"}, {5, "IDR"}, {6, "SEI"}, {7, "SPS"}, {8, "PPS"}, {9, "AUD"}, {12, "FD"},
  };
  return *names;
}

const std::map<std::uint8_t, std::string>& SliceTypeNames() {
  static const auto* names = new std::map<std::uint8_t, std::string>{
      {0, "P"}, {1, "B"}, {2, "I"}, {3, "SP"}, {4, "SI"},
      {5, "P"}, {6, "B"}, {7, "I"}, {8, "SP"}, {9, "SI"},
  };
  return *names;
}

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (NaluTypeNames(), SliceTypeNames(), Log(), true);

}  // namespace

}  // namespace avc
