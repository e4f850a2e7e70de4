#include "pkg/hevc/hevc.h"

namespace hevc {

const std::map<std::uint8_t, std::string>& NaluTypeNames() {
  // Never destroyed: threads may still read it while the process exits.
  static const auto* names = new std::map<std::uint8_t, std::string>{
      {0, "TrailN"},    {1, "TrailR"},     {2, "TsaN"},       {3, "TsaR"},       {4, "StsaN"},
      {5, "StsaR"},     {6, "RadlN"},      {7, "RadlR"},      {8, "RaslN"},      {9, "RaslR"},
      {16, "BlaWlp"},   {17, "BlaWradl"},  {18, "BlaNlp"},    {19, "IDR"},       {20, "IDRNLP"},
      {21, "CRANUT"},   {22, "IrapVcl22"}, {23, "IrapVcl23"}, {32, "VPS"},       {33, "SPS"},
      {34, "PPS"},      {35, "AUD"},       {39, "SEI"},       {40, "SEISuffix"},
  };
  return *names;
}

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (NaluTypeNames(), Log(), true);

}  // namespace

}  // namespace hevc
