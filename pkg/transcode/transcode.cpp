#include "pkg/transcode/transcode.h"

namespace transcode {

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace transcode
