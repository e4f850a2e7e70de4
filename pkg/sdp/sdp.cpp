#include "pkg/sdp/sdp.h"

namespace sdp {

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace sdp
