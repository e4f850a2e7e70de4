/*
 * Defines the package logger, which returns the process-wide global logger.
 */
#include "pkg/application/infrastructure/infrastructure.h"

namespace infrastructure {

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace infrastructure
