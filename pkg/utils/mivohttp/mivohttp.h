// The HTTP helpers' error values, each compared by identity.
//
// Thread contract: the values are made on first use, safely from any
// thread, and never change.
#pragma once

#include "platform/errors.h"

namespace mivohttp {

// "mivohttp: read http header failed"
const platform::Error& ErrReadHeaderFailed();
// "mivohttp: parse first line failed"
const platform::Error& ErrParseFirstLineFailed();
// "mivohttp: param missing"
const platform::Error& ErrParamMissing();

}  // namespace mivohttp
