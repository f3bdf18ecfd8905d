// Tests of the cloud frame of intent writes: error texts, outbound identity and slot keys.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/git/workspace.hpp"
#include "quorrel/services/intents/cloud.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services::intents::cloud;

// The text after the status marker is taken as the body. A `message` in it is used only if it is a
// string; otherwise the whole body is shown, trimmed. Text without the marker is trimmed and
// returned, so callers get something readable either way.
TEST(IntentCloud, CloudErrorsGiveTheServicesOwnMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"API request failed (403): {\"message\":\"Intent is frozen\"}", "Intent is frozen"},
      {"API request failed (403): {\"code\":\"X\"}", "{\"code\":\"X\"}"},
      {"API request failed (500):   plain body  ", "plain body"},
      {"  no marker here ", "no marker here"},
      {"API request failed (400): {\"message\": 5}", "{\"message\": 5}"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(api_error_message(text), want) << text;
}

// Covers both ends of the lookup: an origin that no project is registered for, and a registered
// fork whose upstream isn't known.
TEST(IntentCloud, IdentityOfAnUnknownOriginAndOfAFork) {
  kit::TempHome home;
  kit::GitRepo repo;
  repo.commit("first");
  quorrel::services::repo::RepoService registry(nullptr, nullptr, nullptr, nullptr, nullptr,
                                               std::chrono::milliseconds(1000),
                                               std::chrono::milliseconds(1000));
  quorrel::services::git::workspace::WorkspaceRegistry workspaces;

  json body = {{"origin", "replaced"}, {"title", "kept"}};
  // Applying replaces the body's `origin` and leaves unrelated members alone. The origin goes out
  // exactly as given, since no project matches, and the two unknown members are written as null
  // rather than left out.
  compose_outbound_identity(registry, workspaces, "git@Host:T/A.git").apply(body);
  EXPECT_EQ(body, (json{{"forkAuthor", nullptr}, {"origin", "git@Host:T/A.git"}, {"title", "kept"},
                        {"workspaceId", nullptr}}));
  // Without a registered project there is no slot key at all, not one with empty parts.
  EXPECT_FALSE(resolve_slot_key(registry, workspaces, "host:t/a"));

  quorrel::services::repo::Project fork("p", "A", repo.path(), "github.com:bob/app");
  quorrel::services::repo::ForkInfo info;
  info.is_fork = true;
  info.fork_author = quorrel::services::repo::ForkAuthor{"github", "bob", "github.com:bob/app"};
  fork.fork_info = info;
  registry.add_project_sync(fork);
  // The web address finds the project registered under the short form, and the identity then
  // carries the registered form.
  const auto identity = compose_outbound_identity(registry, workspaces, "https://github.com/bob/app");
  EXPECT_EQ(identity.origin, "github.com:bob/app");  // no upstream known: its own origin
  EXPECT_EQ(*identity.fork_author,
            (json{{"forkOrigin", "github.com:bob/app"}, {"platform", "github"}, {"user", "bob"}}));
  // Checked with ASSERT because the id is dereferenced below.
  ASSERT_TRUE(identity.workspace_id);
  auto slot = resolve_slot_key(registry, workspaces, "github.com:bob/app");
  ASSERT_TRUE(slot);
  // The key joins origin, fork user and workspace id with bars. Both calls must use the same
  // `workspaces` registry, and the id has to be stable between them, or the slot wouldn't match
  // the identity sent out.
  EXPECT_EQ(slot->text(), "github.com:bob/app|bob|" + *identity.workspace_id);
}

}  // namespace
