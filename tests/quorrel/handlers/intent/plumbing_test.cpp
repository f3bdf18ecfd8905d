// The shared frame of the intent handlers: request records, cloud error messages, identity.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/services/git/workspace.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/record.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::handlers::intent;
namespace rec = support::record;

TEST(IntentPlumbing, CloudErrorsGiveTheServicesOwnMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"API request failed (403): {\"message\":\"Intent is frozen\"}", "Intent is frozen"},
      {"API request failed (403): {\"code\":\"X\"}", "{\"code\":\"X\"}"},
      {"API request failed (500):   plain body  ", "plain body"},
      {"  no marker here ", "no marker here"},
      {"API request failed (400): {\"message\": 5}", "{\"message\": 5}"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(api_error_message(text), want) << text;
}

TEST(IntentPlumbing, RecordsReadDefaultsAndRefuseWrongTypes) {
  auto create = rec::read<CreateIntentRequest>(
      json{{"title", "t"}, {"scope", {{"type", "repo"}, {"paths", json::array()}}}, {"repoOrigin", "o"}});
  ASSERT_TRUE(create.ok()) << create.error().message();
  EXPECT_EQ(create->template_type, "feature");
  EXPECT_EQ(create->original_lang, "en");
  EXPECT_FALSE(create->force);
  EXPECT_FALSE(create->quv);

  auto paged = rec::read<ListIntentsPaginatedRequest>(json{{"repoOrigin", "o"}});
  ASSERT_TRUE(paged.ok());
  EXPECT_EQ(paged->limit, 20u);
  EXPECT_EQ(paged->lang, "en");

  struct Bad {
    json data;
    bool (*read)(const json&, std::string&);
    const char* fragment;
  };
  auto create_error = +[](const json& d, std::string& e) {
    auto r = rec::read<CreateIntentRequest>(d);
    if (!r.ok()) e = r.error().message();
    return !r.ok();
  };
  auto paged_error = +[](const json& d, std::string& e) {
    auto r = rec::read<ListIntentsPaginatedRequest>(d);
    if (!r.ok()) e = r.error().message();
    return !r.ok();
  };
  auto active_error = +[](const json& d, std::string& e) {
    auto r = rec::read<SetActiveIntentRequest>(d);
    if (!r.ok()) e = r.error().message();
    return !r.ok();
  };
  const Bad cases[] = {
      {{{"scope", {{"type", "repo"}, {"paths", json::array()}}}}, create_error, "missing field `title`"},
      {{{"title", "t"}, {"scope", {{"type", "repo"}, {"paths", json::array()}}}, {"repoOrigin", "o"}, {"force", "true"}},
       create_error, "invalid type"},
      {{{"title", "t"}, {"scope", {{"type", "repo"}, {"paths", json::array()}}}, {"repoOrigin", "o"}, {"_agentId", nullptr}},
       create_error, "invalid type: null"},
      {{{"repoOrigin", "o"}, {"limit", -1}}, paged_error, "invalid value"},
      {{{"repoOrigin", "o"}, {"limit", 2.5}}, paged_error, "invalid type"},
      {{{"repoOrigin", "o"}, {"intentId", "i"}, {"force", nullptr}}, active_error, "invalid type: null"},
      {"text", active_error, "expected struct SetActiveIntentRequest"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_TRUE(c.read(c.data, error)) << c.data.dump();
    EXPECT_NE(error.find(c.fragment), std::string::npos) << c.data.dump() << " -> " << error;
  }
}

TEST(IntentPlumbing, IdentityOfAnUnknownOriginAndOfAFork) {
  kit::TempHome home;
  kit::GitRepo repo;
  repo.commit("first");
  quorrel::services::repo::RepoService registry(nullptr, nullptr, nullptr, nullptr, nullptr,
                                               std::chrono::milliseconds(1000),
                                               std::chrono::milliseconds(1000));
  quorrel::services::git::workspace::WorkspaceRegistry workspaces;

  json body = {{"origin", "replaced"}, {"title", "kept"}};
  compose_outbound_identity(registry, workspaces, "git@Host:T/A.git").apply(body);
  EXPECT_EQ(body, (json{{"forkAuthor", nullptr}, {"origin", "git@Host:T/A.git"}, {"title", "kept"},
                        {"workspaceId", nullptr}}));
  EXPECT_FALSE(resolve_slot_key(registry, workspaces, "host:t/a"));

  quorrel::services::repo::Project fork("p", "A", repo.path(), "github.com:bob/app");
  quorrel::services::repo::ForkInfo info;
  info.is_fork = true;
  info.fork_author = quorrel::services::repo::ForkAuthor{"github", "bob", "github.com:bob/app"};
  fork.fork_info = info;
  registry.add_project_sync(fork);
  const auto identity = compose_outbound_identity(registry, workspaces, "https://github.com/bob/app");
  EXPECT_EQ(identity.origin, "github.com:bob/app");  // no upstream known: its own origin
  EXPECT_EQ(*identity.fork_author,
            (json{{"forkOrigin", "github.com:bob/app"}, {"platform", "github"}, {"user", "bob"}}));
  ASSERT_TRUE(identity.workspace_id);
  auto slot = resolve_slot_key(registry, workspaces, "github.com:bob/app");
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->text(), "github.com:bob/app|bob|" + *identity.workspace_id);
}

}  // namespace
