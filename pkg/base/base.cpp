#include "pkg/base/base.h"

#include <cstdlib>

namespace base {

void OsExitAndWaitPressIfWindows(int code) { std::_Exit(code); }

}  // namespace base
