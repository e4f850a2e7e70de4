// The access-control package's values: the kinds of access (`Action`) with
// their names, its error values (compared by identity) and its logger, the
// very same object as mivolog::GlobalLogger().
//
// Thread contract: the values are made on first use, safely from any
// thread, and never change.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/utils/mivolog/mivolog.h"
#include "platform/errors.h"

namespace auth {

// A kind of access.
using Action = std::int8_t;

inline constexpr Action ActionLive = 0;
inline constexpr Action ActionArchive = 1;
inline constexpr Action ActionApi = 2;

// "live", "archive" and "api" by Action; other values have no entry.
const std::map<Action, std::string>& ActionNames();

// "forbidden access"
const platform::Error& ErrForbidden();
// "specified backend not found"
const platform::Error& ErrBackendNotFound();
// "url auth backend: invalid query string"
const platform::Error& ErrInvalidQueryString();

mivolog::LoggerPtr Log();

}  // namespace auth
