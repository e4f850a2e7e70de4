// The connection package's values: the generator of connection keys
// (prefix "MIVOCONN") and its error values, each compared by identity.
//
// Thread contract: the values are made on first use, safely from any
// thread, and never change; the generator itself is safe to share (see
// unique.h).
#pragma once

#include <memory>

#include "pkg/utils/unique/unique.h"
#include "platform/errors.h"

namespace connection {

// Hands out connection keys: "MIVOCONN1", "MIVOCONN2", ...
std::shared_ptr<unique::SingleGenerator> ConnGenerator();

// "mivo.connection: using in a wrong way"
const platform::Error& ErrWrongUsage();
// "mivo.connection: connection closed already"
const platform::Error& ErrClosedAlready();
// "mivo.connection: write channel full"
const platform::Error& ErrWriteChanFull();

}  // namespace connection
