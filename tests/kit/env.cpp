// Scoped environment variables that get their earlier values back.
#include "kit/env.hpp"

#include <stdlib.h>

#include <algorithm>

namespace kit {

// Records what a variable held before its first change and puts the records back on destruction,
// newest first. set and unset both call remember before they touch the environment, since get
// would otherwise read the new value.
ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

std::optional<std::string> ScopedEnv::get(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void ScopedEnv::remember(const std::string& name) {
  const bool known = std::any_of(saved_.begin(), saved_.end(),
                                 [&](const auto& entry) { return entry.first == name; });
  // Only the first change is recorded: with A=1, setting 2 and then 3 still leaves 1 to restore.
  if (!known) saved_.emplace_back(name, get(name));
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace kit
