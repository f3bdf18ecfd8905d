// Tests of the engine configuration: cloud address override, local switch, fixed fields.
#include "quorrel/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kit/env.hpp"
#include "kit/temp_home.hpp"

namespace {

using quorrel::config::Config;

// Keeps an absent variable apart from an empty one: no value removes the name from the
// environment, while "" sets it to nothing. Removing it explicitly also hides a value inherited
// from the shell that runs the tests.
void set_or_unset(kit::ScopedEnv& env, const std::string& name,
                  const std::optional<std::string>& value) {
  if (value) {
    env.set(name, *value);
  } else {
    env.unset(name);
  }
}

struct ApiUrlCase {
  std::optional<std::string> override_url;
  std::optional<std::string> local_api;
  std::string expected;
};

TEST(Config, ApiUrlFollowsOverrideThenLocalSwitch) {
  kit::TempHome home;
  const std::string production(quorrel::config::PRODUCTION_API_URL);
  const std::string local = "http://localhost:3008/v2";
  // The switch accepts "1" and "true" in any case with spaces around it, so "  TRUE " selects the
  // local address while "yes" and "0" do not. An override ending in a slash loses it: "/v2/"
  // becomes "/v2".
  const ApiUrlCase cases[] = {
      {std::nullopt, std::nullopt, production},
      {std::nullopt, "0", production},
      {std::nullopt, "yes", production},
      {std::nullopt, "1", local},
      {std::nullopt, "  TRUE ", local},
      // The override wins over the local switch.
      {"http://127.0.0.1:4321/v2", "1", "http://127.0.0.1:4321/v2"},
      {"http://127.0.0.1:4321/v2/", std::nullopt, "http://127.0.0.1:4321/v2"},
      // An empty override is no override.
      {"", "1", local},
      {"", std::nullopt, production},
  };
  for (const auto& c : cases) {
    // Made anew for each case, and both variables are then set or removed, so no case depends on
    // the one before it.
    kit::ScopedEnv env;
    set_or_unset(env, "VELK_API_URL", c.override_url);
    set_or_unset(env, "LOCAL_API", c.local_api);
    EXPECT_EQ(Config::make_default().api_url, c.expected)
        << "VELK_API_URL=" << c.override_url.value_or("<unset>")
        << " LOCAL_API=" << c.local_api.value_or("<unset>");
  }
}

TEST(Config, ProductionAddressIsHttpsWithVersionPath) {
  kit::TempHome home;
  const std::string api = Config::make_default().api_url;
  EXPECT_TRUE(api.starts_with("https://")) << api;
  EXPECT_TRUE(api.ends_with("/v2")) << api;
}

TEST(Config, FixedFieldsAndEquality) {
  kit::TempHome home;
  const Config a = Config::make_default();
  EXPECT_EQ(a.peer_extract_dir, "e");
  // Intervals are in milliseconds, so 60000 is one minute. The unsigned suffix matches the field's
  // type in the comparison.
  EXPECT_EQ(a.sync_interval_ms, 60000u);
  EXPECT_EQ(a.diff_throttle_ms, 30000u);
  EXPECT_EQ(a.git_cache_ms, 5000u);

  const Config b = Config::make_default();
  EXPECT_EQ(a, b);

  // The switch is read on every build, not cached.
  kit::ScopedEnv env;
  env.set("LOCAL_API", "1");
  const Config c = Config::make_default();
  // Nothing but LOCAL_API changed between the two builds, so the inequality comes from the address
  // alone.
  EXPECT_NE(a, c);
  EXPECT_EQ(c.peer_extract_dir, a.peer_extract_dir);
}

}  // namespace
