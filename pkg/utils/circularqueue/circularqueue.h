// The circular queue's error value, compared by identity.
//
// Thread contract: made on first use, safely from any thread, and never
// changes.
#pragma once

#include "platform/errors.h"

namespace circularqueue {

// "circular queue: fxxk"
const platform::Error& ErrCircularQueue();

}  // namespace circularqueue
