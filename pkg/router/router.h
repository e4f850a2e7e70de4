// The request router's error values, each compared by identity.
//
// Thread contract: the values are made on first use, safely from any
// thread, and never change.
#pragma once

#include "platform/errors.h"

namespace router {

// "the pattern has already been created"
const platform::Error& ErrPatternExists();
// "patterns are different"
const platform::Error& ErrPatternsDiffer();

}  // namespace router
