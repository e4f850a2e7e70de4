/*
 * Gives the mp4 package the process-wide global logger.
 */
#include "pkg/mp4/mp4.h"

namespace mp4 {

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace mp4
