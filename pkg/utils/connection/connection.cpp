#include "pkg/utils/connection/connection.h"

namespace connection {

namespace {

struct Values {
  // Made in this order: the generator, then the errors.
  std::shared_ptr<unique::SingleGenerator> gen = unique::NewSingleGenerator("MIVOCONN");
  platform::Error wrongUsage = platform::Error::New("mivo.connection: using in a wrong way");
  platform::Error closedAlready = platform::Error::New("mivo.connection: connection closed already");
  platform::Error writeChanFull = platform::Error::New("mivo.connection: write channel full");
};

const Values& values() {
  // Never destroyed: threads may still use them while the process exits.
  static const auto* v = new Values();
  return *v;
}

}  // namespace

std::shared_ptr<unique::SingleGenerator> ConnGenerator() { return values().gen; }

const platform::Error& ErrWrongUsage() { return values().wrongUsage; }
const platform::Error& ErrClosedAlready() { return values().closedAlready; }
const platform::Error& ErrWriteChanFull() { return values().writeChanFull; }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (values(), true);

}  // namespace

}  // namespace connection
