// Test helper that sets or unsets environment variables for a scope.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kit {

// Sets or unsets environment variables for a scope; each variable touched gets back the
// value (or absence) it had before the first change.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

  // The variable's current value, if it is set.
  static std::optional<std::string> get(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kit
