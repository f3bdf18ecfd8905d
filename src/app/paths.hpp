// The application's name for the folder locations, which live in support/ so the services
// below the application can use them too.
#pragma once

#include "support/paths.hpp"

namespace app {
namespace paths = ::support::paths;
}  // namespace app
