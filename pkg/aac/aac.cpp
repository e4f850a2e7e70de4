#include "pkg/aac/aac.h"

namespace aac {

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace aac
