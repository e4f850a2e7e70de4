/*
 * Gives the mpegts package the process-wide global logger.
 */
#include "pkg/mpegts/mpegts.h"

namespace mpegts {

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace mpegts
