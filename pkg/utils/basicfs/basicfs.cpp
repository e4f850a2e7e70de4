#include "pkg/utils/basicfs/basicfs.h"

namespace basicfs {

const platform::Error& ErrNotDir() {
  // Never destroyed: threads may still use it while the process exits.
  static const auto* err = new platform::Error(platform::Error::New("requested path is not a dir"));
  return *err;
}

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace basicfs
