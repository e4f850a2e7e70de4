// The archive store's package values: its logger, its clock and its fixed
// error values.
//
// Thread contract: every value may be used from any thread; each is made
// on first use and never changes.
#pragma once

#include <memory>

#include "pkg/utils/mivolog/mivolog.h"
#include "pkg/utils/mock/mock.h"
#include "platform/errors.h"

namespace dvr {

// The package's logger (the global logger); a store logs through it unless
// `NewHlsDvr` is given another.
mivolog::LoggerPtr Log();
// The package's clock: the standard clock. Nothing the store does depends
// on it.
std::shared_ptr<mock::Clock> Clock();

// "requested path is not a dir": a directory that the clean-up was to check
// is something else. This package's own value (basicfs has another with the
// same text); compare by identity.
const platform::Error& ErrNotDir();
// "replicator not started yet" and "invalid request": fixed values that no
// operation of the store gives.
const platform::Error& ErrReplicatorNotStarted();
const platform::Error& ErrInvalidRequest();

}  // namespace dvr
