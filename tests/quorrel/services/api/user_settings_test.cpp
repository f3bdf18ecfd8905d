// Tests of user settings: defaults, rejected values, overrides, recent projects and groups.
#include "cloud_fixture.hpp"

namespace cloud_test {
namespace {

using nlohmann::json;
using quorrel::services::api::ProjectGroup;
using quorrel::services::api::RecentProject;

using SettingsTest = CloudTest;

// Exercises the settings that `api` keeps in a local JSON store, checking both what the readers
// return and what the store then holds. Tests either seed the store by replacing its whole root
// through `put`, which allows shapes the savers would refuse, or build it up with the savers. They
// then read through `api` and compare with `stored()`. Readers tolerate bad data by falling back
// to defaults, while savers refuse bad values and report why.
void put(StorageCache& store, const json& root) {
  // ASSERT macros return from the function without a value, so this helper has to be void.
  ASSERT_TRUE(store.write([&](json& r) { r = root; }).ok());
}

// Name and origin derive from the root, so "/p4" gives "name-/p4" and "origin-/p4", and different
// roots give different projects. The branch starts out unset.
RecentProject project(const std::string& root, std::int64_t at = 1) {
  return RecentProject{root, "name-" + root, "origin-" + root, std::nullopt, at};
}

TEST_F(SettingsTest, ReadersFallBackToDefaults) {
  const std::vector<json> stores = {
      json::object(),
      // Mistyped members read as absent.
      {{"userSettings", {{"aiProvider", 5}, {"orchestrationScope", nullptr}, {"featureExtendMode", "x"},
                         {"aiProviderOverrides", json::array()}, {"anthropicApiKey", ""}}},
       {"userLanguages", {{"0", 1}}},
       {"currentProjectGroupId", false},
       {"recentProjects", "no"},
       {"projectGroups", {{"id", "not a list"}}},
       {"featureExtendPending", {{"o", 1.5}}}},
  };
  for (const auto& root : stores) {
    SCOPED_TRACE(root.dump());
    put(*store, root);
    EXPECT_EQ(api->get_ai_provider(), "anthropic");
    EXPECT_EQ(api->get_orchestration_scope(), "all");
    // With no usable mode stored, the pair is "manual" and 7 days.
    EXPECT_EQ(api->get_feature_extend_mode(), std::make_pair(std::string("manual"), 7u));
    EXPECT_EQ(api->get_current_project_group(), "default");
    EXPECT_EQ(api->get_user_language("0"), "en");
    EXPECT_TRUE(api->get_ai_provider_overrides().empty());
    EXPECT_FALSE(api->get_anthropic_api_key().has_value());
    EXPECT_TRUE(api->get_recent_projects().empty());
    EXPECT_TRUE(api->get_project_groups().empty());
    // The stored 1.5 is a number but not a whole one, so it does not count as a pending time.
    EXPECT_FALSE(api->get_feature_extend_pending("o").has_value());
  }
}

TEST_F(SettingsTest, RejectedValuesLeaveTheStoreUntouched) {
  put(*store, {{"userSettings", {{"aiProvider", "openrouter"}}}});
  // Compared once after all the cases, so a write by any refused call shows up, even one that also
  // returned the right error.
  const json before = stored();
  struct Case {
    std::function<support::Status()> call;
    std::string error;
  };
  // Names are matched with case: "Anthropic" is refused although "anthropic" is a valid provider.
  // "default" is the group reported when none is stored, so it cannot be saved, renamed or
  // deleted.
  const std::vector<Case> cases = {
      {[&] { return api->save_ai_provider("Anthropic"); }, "Invalid aiProvider value: Anthropic"},
      {[&] { return api->save_ai_provider_override("pinboard", "anthropic"); }, "Invalid task name for override: pinboard"},
      {[&] { return api->save_ai_provider_override("feature", "ollama"); }, "Invalid override provider value: ollama"},
      {[&] { return api->save_feature_extend_mode("weekly", 3); }, "Invalid featureExtendMode: weekly"},
      {[&] { return api->save_orchestration_scope("All"); }, "Invalid orchestrationScope: All"},
      {[&] { return api->save_project_group({"default", "D", 0}); }, "'default' is a reserved virtual workspace"},
      {[&] { return api->rename_project_group("default", "X"); }, "the Default workspace cannot be renamed"},
      {[&] { return api->delete_project_group("default"); }, "the Default workspace cannot be deleted"},
  };
  for (const auto& c : cases) {
    auto s = c.call();
    // The error may be read only from a failed status, so the test stops here on an unexpected
    // success.
    ASSERT_FALSE(s.ok()) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
  EXPECT_EQ(stored(), before);
}

TEST_F(SettingsTest, ValuesPersistInTheStoreFile) {
  ASSERT_TRUE(api->save_ai_provider("openrouter").ok());
  ASSERT_TRUE(api->save_orchestration_scope("workspace").ok());
  ASSERT_TRUE(api->save_user_language("0", "de").ok());
  ASSERT_TRUE(api->save_open_router_api_key("sk-or").ok());
  ASSERT_TRUE(api->save_ai_provider_override("inference", "openrouter").ok());
  ASSERT_TRUE(api->save_ai_provider_override("feature", "anthropic").ok());
  // Passing no provider removes the override, so only "inference" is left in the map checked
  // below.
  ASSERT_TRUE(api->save_ai_provider_override("feature", std::nullopt).ok());
  ASSERT_TRUE(api->set_feature_extend_pending("o", 1700000000).ok());
  ASSERT_TRUE(api->set_feature_extend_last_run("o", 1700000100).ok());

  // Loading the store again and building a second `api` shows that the values come from the file
  // and not from the first object's memory.
  store = load_store();
  auto reopened = make_api();
  EXPECT_EQ(reopened->get_ai_provider(), "openrouter");
  EXPECT_EQ(reopened->get_orchestration_scope(), "workspace");
  EXPECT_EQ(reopened->get_user_language("0"), "de");
  // Languages are kept per user: saving one for "0" leaves "7" at the default.
  EXPECT_EQ(reopened->get_user_language("7"), "en");
  EXPECT_EQ(reopened->get_open_router_api_key(), "sk-or");
  EXPECT_EQ(reopened->get_ai_provider_overrides(), (std::map<std::string, std::string>{{"inference", "openrouter"}}));
  EXPECT_EQ(reopened->get_feature_extend_pending("o"), 1700000000);
  EXPECT_EQ(reopened->get_feature_extend_last_run("o"), 1700000100);
  ASSERT_TRUE(reopened->clear_feature_extend_pending("o").ok());
  EXPECT_FALSE(reopened->get_feature_extend_pending("o").has_value());
  // Pending and last-run times are separate records for the same origin; clearing one keeps the
  // other.
  EXPECT_EQ(reopened->get_feature_extend_last_run("o"), 1700000100);
}

TEST_F(SettingsTest, OverridesOfAnotherTypeAreRefused) {
  // A null member is present, which differs from an absent one. Readers treat a mistyped member as
  // empty, but the saver will not overwrite it and leaves the null in place.
  put(*store, {{"userSettings", {{"aiProviderOverrides", nullptr}}}});
  auto s = api->save_ai_provider_override("feature", "anthropic");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "aiProviderOverrides is not an object");
  EXPECT_TRUE(stored()["userSettings"]["aiProviderOverrides"].is_null());
}

TEST_F(SettingsTest, FeatureExtendModeKeepsTheStoredInterval) {
  ASSERT_TRUE(api->save_feature_extend_mode("debounced", std::nullopt).ok());
  // With no interval given and none stored, the default of 7 applies.
  EXPECT_EQ(api->get_feature_extend_mode(), std::make_pair(std::string("debounced"), 7u));
  ASSERT_TRUE(api->save_feature_extend_mode("manual", 3).ok());
  // Changing only the mode must not reset the interval, so the 3 saved just before is still there.
  ASSERT_TRUE(api->save_feature_extend_mode("on-completion", std::nullopt).ok());
  EXPECT_EQ(api->get_feature_extend_mode(), std::make_pair(std::string("on-completion"), 3u));
  EXPECT_EQ(stored()["userSettings"]["featureExtendMode"], (json{{"intervalDays", 3}, {"mode", "on-completion"}}));

  // An interval has to be a whole, non-negative number that fits 32 unsigned bits. 5000000000
  // exceeds the maximum of 4294967295 and falls back to 7; cutting it to 32 bits would have given
  // 705032704.
  for (const json& days : {json(3.5), json(-1), json("3"), json(5000000000LL)}) {
    put(*store, {{"userSettings", {{"featureExtendMode", {{"mode", "debounced"}, {"intervalDays", days}}}}}});
    EXPECT_EQ(api->get_feature_extend_mode().second, 7u) << days.dump();
  }
}

TEST_F(SettingsTest, AnthropicKeyMovesFromTheLegacyMember) {
  put(*store, {{"userSettings", {{"claudeApiKey", "sk-legacy"}}}});
  // This read also writes: it stores the key under the new name and drops the old member, as the
  // next check shows.
  EXPECT_EQ(api->get_anthropic_api_key(), "sk-legacy");
  EXPECT_EQ(stored()["userSettings"], (json{{"anthropicApiKey", "sk-legacy"}}));

  put(*store, {{"userSettings", {{"claudeApiKey", "sk-legacy"}, {"anthropicApiKey", "sk-new"}}}});
  // When both names are present the new one wins and nothing is moved, so the old member stays.
  EXPECT_EQ(api->get_anthropic_api_key(), "sk-new");
  EXPECT_TRUE(stored()["userSettings"].contains("claudeApiKey"));

  ASSERT_TRUE(api->save_anthropic_api_key("").ok());
  EXPECT_FALSE(stored()["userSettings"].contains("anthropicApiKey"));
}

// A store that cannot be rewritten (a full or read-only disk) still holds the key under its
// older name: it is used, by the settings and by the model credentials alike.
TEST_F(SettingsTest, LegacyKeyServesWhenTheStoreCannotBeRewritten) {
  put(*store, {{"userSettings", {{"claudeApiKey", "sk-legacy"}}}});
  // The path is kept because the file itself is about to be replaced by a directory.
  const std::filesystem::path file = store->path();
  std::filesystem::remove(file);
  // A file cannot take the place of a non-empty directory, whatever the user's rights; permission
  // bits alone would not hold root back. The plain file must be removed first, or the directory
  // could not be created.
  std::filesystem::create_directories(file / "in-the-way");  // stops root as well
  EXPECT_EQ(api->get_anthropic_api_key(), "sk-legacy");
  auto credentials = api->resolve_llm_credentials(false, "distiller");
  ASSERT_TRUE(credentials.ok()) << credentials.error().message();
  EXPECT_EQ(credentials->api_key, "sk-legacy");
  // The move did not happen by halves: the old member is still there and no new one was added.
  EXPECT_EQ(stored()["userSettings"], (json{{"claudeApiKey", "sk-legacy"}}));
  // The path is now a directory with content, which a plain `remove` would refuse.
  std::filesystem::remove_all(file);
}

TEST_F(SettingsTest, RecentProjectsKeepFiveMostRecentFirst) {
  // Each save goes to the front and the list is capped at five, so the sixth pushes out "/p1" and
  // leaves "/p6" down to "/p2".
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(api->save_recent_project(project("/p" + std::to_string(i), i)).ok());
  auto list = api->get_recent_projects();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list.front().root, "/p6");
  EXPECT_EQ(list.back().root, "/p2");

  // Saving a listed root moves it to the front with the new contents.
  auto again = project("/p4", 99);
  again.branch = "dev";
  ASSERT_TRUE(api->save_recent_project(again).ok());
  list = api->get_recent_projects();
  ASSERT_EQ(list.size(), 5u);
  // Compares whole projects, so the branch and the new time must have replaced the old entry's
  // values.
  EXPECT_EQ(list.front(), again);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& p) { return p.root == "/p4"; }), 1);

  const json before = stored()["recentProjects"];
  // Removing a root that is not listed succeeds and changes nothing.
  ASSERT_TRUE(api->remove_recent_project("/nowhere").ok());
  EXPECT_EQ(stored()["recentProjects"], before);
  ASSERT_TRUE(api->remove_recent_project("/p4").ok());
  EXPECT_EQ(api->get_recent_projects().size(), 4u);
}

TEST_F(SettingsTest, OneMalformedListElementDoesNotEraseTheOthers) {
  // Each list or map has one unusable element: a project without its other members, a group
  // without a name, a membership that is not text. Each is skipped on its own.
  put(*store, {{"recentProjects",
                {project("/a").to_json(), {{"root", "/broken"}, {"name", "n"}}, project("/b").to_json()}},
               {"projectGroups", {{{"id", "g1"}, {"name", "G1"}, {"order", 2}}, {{"id", "g2"}}}},
               {"projectGroupMembership", {{"/a", "g1"}, {"/b", 3}}}});
  auto list = api->get_recent_projects();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].root, "/a");
  EXPECT_EQ(list[1].root, "/b");
  ASSERT_EQ(api->get_project_groups().size(), 1u);
  EXPECT_EQ(api->get_project_group_map(), (std::map<std::string, std::string>{{"/a", "g1"}}));

  ASSERT_TRUE(api->save_recent_project(project("/c")).ok());
  list = api->get_recent_projects();
  ASSERT_EQ(list.size(), 3u);
  // All these projects share the time 1, so "/c" leads because it was saved last, not because of
  // its time.
  EXPECT_EQ(list[0].root, "/c");
  EXPECT_EQ(list[2].root, "/b");
}

TEST_F(SettingsTest, ProjectGroupsAndMembership) {
  ASSERT_TRUE(api->save_project_group({"g1", "One", 2}).ok());
  ASSERT_TRUE(api->save_project_group({"g2", "Two", 1}).ok());
  ASSERT_TRUE(api->save_project_group({"g3", "Three", 2}).ok());
  // Reads the groups afresh on each call, in the order the reader returns, which can differ from
  // the stored order.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& g : api->get_project_groups()) out.push_back(g.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"g2", "g1", "g3"}));  // by order, stable

  // Saving an existing id replaces it and moves it to the end of the stored list.
  ASSERT_TRUE(api->save_project_group({"g1", "Uno", 2}).ok());
  EXPECT_EQ(stored()["projectGroups"].back()["name"], "Uno");
  // "g1" and "g3" share order 2, so their stored positions decide; the replaced "g1" now comes
  // after "g3".
  EXPECT_EQ(ids(), (std::vector<std::string>{"g2", "g3", "g1"}));

  // Renaming an unknown id succeeds without creating a group; the final list has no "missing".
  ASSERT_TRUE(api->rename_project_group("missing", "x").ok());
  ASSERT_TRUE(api->rename_project_group("g2", "Deux").ok());
  EXPECT_EQ(api->get_project_groups().front().name, "Deux");

  ASSERT_TRUE(api->assign_project_group("/a", "g1").ok());
  ASSERT_TRUE(api->assign_project_group("/b", "g1").ok());
  ASSERT_TRUE(api->assign_project_group("/c", "g2").ok());
  // Assigning to "default" drops the membership instead of storing it, so "/c" is absent from the
  // map.
  ASSERT_TRUE(api->assign_project_group("/c", "default").ok());
  EXPECT_EQ(api->get_project_group_map(), (std::map<std::string, std::string>{{"/a", "g1"}, {"/b", "g1"}}));

  ASSERT_TRUE(api->set_current_project_group("g1").ok());
  // Deleting a group that is not current leaves the selection alone. Deleting "g1", the current
  // one, resets the selection to "default" and also removes the memberships of "/a" and "/b".
  ASSERT_TRUE(api->delete_project_group("g2").ok());
  EXPECT_EQ(api->get_current_project_group(), "g1");
  ASSERT_TRUE(api->delete_project_group("g1").ok());
  EXPECT_EQ(api->get_current_project_group(), "default");
  EXPECT_TRUE(api->get_project_group_map().empty());
  EXPECT_EQ(ids(), (std::vector<std::string>{"g3"}));
}

}  // namespace
}  // namespace cloud_test
