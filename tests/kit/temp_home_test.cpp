// Tests of the temporary home: environment set and restored, nesting, locked folders.
#include "kit/temp_home.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "kit/env.hpp"

namespace {

// Matches what the TempHome constructor sets or unsets; a variable added there is checked for its
// return only if listed here too.
const std::vector<std::string> kTouched = {"HOME",           "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                           "XDG_CONFIG_HOME", "LOCAL_API",      "VELK_API_URL"};

TEST(KitTempHome, SetsTheHomeAndRestoresTheEnvironment) {
  // Each variable either set or absent before; both must come back as they were.
  for (const bool set_before : {true, false}) {
    // Undoes this pass's own changes, so the real environment is back before the next pass.
    kit::ScopedEnv outer;
    for (const auto& name : kTouched) {
      if (set_before) {
        outer.set(name, "before-" + name);
      } else {
        outer.unset(name);
      }
    }
    // Copied out because home.path() ends with the home, while the removal is checked after it.
    std::filesystem::path folder;
    {
      kit::TempHome home;
      folder = home.path();
      EXPECT_TRUE(std::filesystem::is_directory(folder));
      EXPECT_EQ(kit::ScopedEnv::get("HOME"), folder.string());
      EXPECT_EQ(kit::ScopedEnv::get("XDG_CACHE_HOME"), (folder / ".cache").string());
      EXPECT_EQ(kit::ScopedEnv::get("XDG_DATA_HOME"), (folder / ".local/share").string());
      EXPECT_EQ(kit::ScopedEnv::get("LOCAL_API"), std::nullopt);
      EXPECT_EQ(kit::ScopedEnv::get("VELK_API_URL"), std::nullopt);
      // Leaves the folder non-empty, so a plain rmdir would not remove it.
      std::ofstream(folder / "left-behind") << "x";
    }
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    for (const auto& name : kTouched) {
      // An absent variable must come back as nullopt, not as an empty string; in the first pass
      // HOME must read "before-HOME" again.
      const auto expected =
          set_before ? std::optional<std::string>("before-" + name) : std::nullopt;
      EXPECT_EQ(kit::ScopedEnv::get(name), expected) << name << " set before: " << set_before;
    }
  }
}

TEST(KitTempHome, NestedHomesUnwindInOrder) {
  const auto original = kit::ScopedEnv::get("HOME");
  {
    kit::TempHome outer;
    {
      kit::TempHome inner;
      EXPECT_NE(inner.path(), outer.path());
      EXPECT_EQ(kit::ScopedEnv::get("HOME"), inner.path().string());
    }
    // The inner home gives back the value it found, which is the outer folder and not yet the
    // original HOME.
    EXPECT_EQ(kit::ScopedEnv::get("HOME"), outer.path().string());
  }
  EXPECT_EQ(kit::ScopedEnv::get("HOME"), original);
}

// Without root's rights the first remove_all in remove_tree fails here. Its walk then sets each
// folder to 0700 before stepping into it, first "locked", then "deeper", and the second remove_all
// succeeds.
TEST(KitTempHome, RemovesFoldersATestLockedUp) {
  std::filesystem::path folder;
  {
    kit::TempDir dir;
    folder = dir.path();
    const auto locked = folder / "locked" / "deeper";
    std::filesystem::create_directories(locked);
    // Deleting this file needs write permission on "deeper", which 0500 takes away. The parent is
    // locked last, since at mode 0 nothing below it can be reached.
    std::ofstream(locked / "file") << "x";
    ::chmod(locked.c_str(), 0500);
    ::chmod(locked.parent_path().c_str(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

class KitHomeFixture : public kit::HomeTest {};

TEST_F(KitHomeFixture, ApplicationPathsLandInTheTemporaryHome) {
  // The fixture builds the home before the test body runs, so these lookups already see its
  // environment.
  EXPECT_EQ(support::paths::home_dir(), home.path());
  EXPECT_EQ(support::paths::velk_base_dir(), home.path() / ".velk-code");
  EXPECT_EQ(support::paths::work_dir(), home.path() / ".cache" / ".velk-code");
  EXPECT_EQ(support::paths::logs_dir(), home.path() / ".local" / "share" / "velk-code" / "logs");
  EXPECT_FALSE(support::paths::is_local_api());
}

}  // namespace
