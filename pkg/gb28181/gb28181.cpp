#include "pkg/gb28181/gb28181.h"

namespace gb28181 {

namespace {

struct Values {
  std::shared_ptr<mivonet::AvailUdpConnPool> pool = mivonet::NewAvailUdpConnPool(UdpPortMin, UdpPortMax);
  platform::Error err = platform::Error::New("tarv.gb28181: fxxk");
};

const Values& values() {
  // Never destroyed: threads may still use them while the process exits.
  static const auto* v = new Values();
  return *v;
}

}  // namespace

std::shared_ptr<mivonet::AvailUdpConnPool> UdpConnPool() { return values().pool; }

const platform::Error& ErrGb28181() { return values().err; }

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (values(), Log(), true);

}  // namespace

}  // namespace gb28181
