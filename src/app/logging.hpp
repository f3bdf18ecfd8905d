// The application's name for the logging set-up, which lives in support/ so the services
// below the application can hold the log file too.
#pragma once

#include "support/logging.hpp"

namespace app {
namespace logging = ::support::logging;
}  // namespace app
