// Package-internal entry points of the logger, for the package's own tests.
#pragma once

#include <cstddef>
#include <vector>

#include "pkg/utils/mivolog/mivolog.h"

namespace mivolog::internal {

// A new logger with its own core, registered, initialised with mods.
platform::Result<LoggerPtr> NewLogger(const std::vector<ModOption>& mods);
// The number of loggers in the registry.
std::size_t RegistrySize();

}  // namespace mivolog::internal
