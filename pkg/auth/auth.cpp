#include "pkg/auth/auth.h"

namespace auth {

namespace {

using platform::Error;

struct Values {
  std::map<Action, std::string> actionNames = {
      {ActionLive, "live"},
      {ActionArchive, "archive"},
      {ActionApi, "api"},
  };
  Error forbidden = Error::New("forbidden access");
  Error backendNotFound = Error::New("specified backend not found");
  Error invalidQueryString = Error::New("url auth backend: invalid query string");
};

const Values& values() {
  // Never destroyed: threads may still read them while the process exits.
  static const auto* v = new Values();
  return *v;
}

}  // namespace

const std::map<Action, std::string>& ActionNames() { return values().actionNames; }

const Error& ErrForbidden() { return values().forbidden; }
const Error& ErrBackendNotFound() { return values().backendNotFound; }
const Error& ErrInvalidQueryString() { return values().invalidQueryString; }

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (values(), Log(), true);

}  // namespace

}  // namespace auth
