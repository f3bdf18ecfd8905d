// Tests of the application context: window, version, plug-ins, icon, semantic versions.
#include "shell/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/assets.hpp"
#include "shell/grants.hpp"
#include "support/crypto.hpp"

namespace {

// Builds the context from an empty asset table and compares its window, version and plug-in
// settings with literal values, so a changed setting has to be changed here too. The grant and
// asset tables are compared by address: the context points at the caller's table, which therefore
// has to outlive it. The other tests need no context and call the icon and version functions
// directly.
TEST(AppContext, FixesTheWindowVersionAndPlugins) {
  shell::assets::AssetTable none;
  const auto ctx = shell::build_context_on_thread(none);
  EXPECT_EQ(ctx.product_name, "Velk Code");
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.title, "Velk Code");
  EXPECT_EQ(ctx.window.width, 1200);
  EXPECT_EQ(ctx.window.height, 900);
  EXPECT_TRUE(ctx.window.dark_theme);
  EXPECT_TRUE(ctx.window.resizable);
  EXPECT_EQ(ctx.window_url, "index.html");
  EXPECT_EQ(ctx.dev_url, "http://localhost:1420/");

  // The package's version is the configuration's, read as a semantic version.
  EXPECT_EQ(ctx.version, "5.5.0");
  EXPECT_EQ(ctx.package.version.major, 5);
  EXPECT_EQ(ctx.package.version.minor, 5);
  EXPECT_EQ(ctx.package.version.patch, 0);
  EXPECT_TRUE(ctx.package.version.pre_release.empty());
  EXPECT_EQ(ctx.package.crate_name, "VelkCode");

  // Plug-in settings in their order: the scheme, then the updater with a minisign key file.
  ASSERT_EQ(ctx.plugins.size(), 2u);
  EXPECT_EQ(ctx.plugins.begin().key(), "deep-link");
  EXPECT_EQ(ctx.deep_link_schemes(), std::vector<std::string>{"velkcode"});
  const auto updater = ctx.updater();
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(updater.endpoints[0].ends_with("/updates.json"));
  EXPECT_EQ(updater.pubkey.size(), 152u);
  // The configured key is itself base64 text: its 152 characters decode to at most 114 bytes,
  // which start with the key file's comment line.
  auto key_file = support::crypto::base64_decode(updater.pubkey);
  ASSERT_TRUE(key_file.ok());
  EXPECT_TRUE(key_file->starts_with("untrusted comment: minisign public key"));
  EXPECT_EQ(updater.windows_install_mode, "passive");

  EXPECT_EQ(ctx.grants, &shell::grants::GrantTable::built_in());
  EXPECT_EQ(ctx.assets, &none);
}

TEST(AppContext, WindowIconIsPartlyTransparent) {
  const auto icon = shell::default_window_icon();
  ASSERT_EQ(icon.size(), 32u * 32u * 4u);
  bool clear = false, solid = false;
  // Four bytes a pixel with alpha last, so the walk reads bytes 3, 7 and so on up to 4095.
  for (std::size_t i = 3; i < icon.size(); i += 4) {
    clear |= icon[i] == 0;
    solid |= icon[i] == 255;
  }
  EXPECT_TRUE(clear && solid);
}

TEST(AppContext, SemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : {Case{"5.5.0", true}, Case{"1.2.3-beta.1+build.5", true}, Case{"5.5", false},
                        Case{"5.05.0", false}, Case{"5.x.0", false}, Case{"5.5.0-", false},
                        Case{"", false}, Case{"1.2.3.4", false}}) {
    EXPECT_EQ(shell::parse_semver(c.text).ok(), c.ok) << c.text;
  }
  auto v = shell::parse_semver("1.2.3-beta.1+build.5");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->pre_release, "beta.1");
  EXPECT_EQ(v->build, "build.5");
}

}  // namespace
