// Small file-system helpers over POSIX calls, shared by the packages that
// touch the disk directly. Errors are operating-system errors (Error::Sys).
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/errors.h"

namespace platform::fs {

// Creates the directory `path` and every missing parent with `mode`
// (before the process's file-creation mask); trailing slashes are
// ignored. An existing directory is
// success; an existing non-directory fails with "mkdir <path>: not a
// directory". An empty path is success.
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace platform::fs
