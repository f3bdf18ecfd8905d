// Temporary home for one test, with XDG folders under it and the environment restored.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "kit/env.hpp"
#include "kit/temp_dir.hpp"

namespace kit {

// A fresh temporary home for one test: HOME points at it, XDG_CACHE_HOME at HOME/.cache,
// XDG_DATA_HOME at HOME/.local/share and XDG_CONFIG_HOME at HOME/.config (so tools such as
// git read no configuration of the real user); LOCAL_API and VELK_API_URL are unset.
// Everything is restored and the folder removed on destruction.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;  // declared after dir_: the environment comes back before the folder goes
};

// Fixture for tests that only need their own home.
class HomeTest : public ::testing::Test {
 protected:
  TempHome home;
};

}  // namespace kit
