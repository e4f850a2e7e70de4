// The media server's configuration (config.h) and its loader.
//
// LoadConfAndInitLog reads the JSON configuration file, decodes it into a
// Config, sets the global logger up from its `log` section, fills the
// defaults, checks it and returns it. It either returns a complete record or
// ends the process with status 1: failures before the logger works are
// printed on standard error, later ones are fatal log lines. Call it once,
// from the main thread, before other threads log; the record it returns is
// never written again and may be read by any number of threads.
#pragma once

#include <memory>
#include <string>

#include "pkg/application/core/config.h"
#include "pkg/utils/mock/mock.h"

namespace core {

std::shared_ptr<const Config> LoadConfAndInitLog(const std::string& path);

// The credential put into an empty server login and password and an empty
// replication token: "quoxe", unless the environment variable
// PELORN_DEFAULT_CREDENTIAL holds a non-empty value. Read once.
const std::string& DefaultCredential();

// The package's clock: the standard clock.
std::shared_ptr<mock::Clock> Clock();

}  // namespace core
