/*
 * Gives the opuscodec package's code the process-wide global logger.
 */
#include "pkg/utils/opuscodec/opuscodec.h"

namespace opuscodec {

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace opuscodec
