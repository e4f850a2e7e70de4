#include "pkg/store/store.h"

namespace store {

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace store
