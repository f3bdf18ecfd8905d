// Temporary home with its XDG folders and the cloud address settings cleared.
#include "kit/temp_home.hpp"

namespace kit {

TempHome::TempHome() : dir_("velk-home") {
  const auto& home = dir_.path();
  env_.set("HOME", home.string());
  env_.set("XDG_CACHE_HOME", (home / ".cache").string());
  env_.set("XDG_DATA_HOME", (home / ".local" / "share").string());
  env_.set("XDG_CONFIG_HOME", (home / ".config").string());
  env_.unset("LOCAL_API");
  env_.unset("VELK_API_URL");
}

}  // namespace kit
