// Tests of message enrichment: a file's project from the engine's registry, the client's language.
#include "bridge/enrich.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/send_message.hpp"
#include "bridge/socket_bridge.hpp"
#include "kit/fake_bin.hpp"
#include "kit/git_repo.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "tovik/socket_peer.hpp"

namespace {

using bridge_test::SocketBridge;
using nlohmann::json;
using socket_test::Peer;

TEST_F(SocketBridge, EnrichmentAddsProjectAndLanguage) {
  // The engine's registry holds one project, at /work/app.
  quorrel::services::repo::Project project;
  project.id = "p-app";
  project.name = "app";
  project.root = "/work/app";
  project.origin = "github.com:acme/app";
  pm->quorrel_state.lock()->get()->repo->add_project_sync(project);
  pm->quorrel_state.lock()->get()->set_user_language("vscode-9", "fr");
  struct Case {
    json message;
    json expected_data;  // discarded: the message must stay as it was
  };
  const json unchanged = json::value_t::discarded;
  const std::vector<Case> cases = {
      {{{"data", {{"filePath", "/work/app/src/a.rs"}}}},
       {{"filePath", "/work/app/src/a.rs"}, {"lang", "en"}, {"origin", "github.com:acme/app"}, {"projectRoot", "/work/app"}}},
      {{{"data", {{"fpath", "/work/app/b.rs"}}}},
       {{"fpath", "/work/app/b.rs"}, {"lang", "en"}, {"origin", "github.com:acme/app"}, {"projectRoot", "/work/app"}}},
      // A file in no project gets nothing but the language; a caller's own root is kept.
      {{{"data", {{"filePath", "/elsewhere/c.rs"}}}}, {{"filePath", "/elsewhere/c.rs"}, {"lang", "en"}}},
      {{{"data", {{"filePath", "/elsewhere/c.rs"}, {"projectRoot", "/elsewhere"}}}},
       {{"filePath", "/elsewhere/c.rs"}, {"lang", "en"}, {"projectRoot", "/elsewhere"}}},
      {{{"data", {{"filePath", "/work/app/f.rs"}, {"projectRoot", "/mine"}}}},
       {{"filePath", "/work/app/f.rs"}, {"lang", "en"}, {"origin", "github.com:acme/app"}, {"projectRoot", "/mine"}}},
      {{{"data", {{"filePath", "/work/app/d.rs"}, {"origin", "kept"}}}},
       {{"filePath", "/work/app/d.rs"}, {"lang", "en"}, {"origin", "kept"}}},
      {{{"data", {{"filePath", 5}, {"fpath", "/work/app/e.rs"}}}},
       {{"filePath", 5}, {"fpath", "/work/app/e.rs"}, {"lang", "en"}}},
      {{{"quv", "vscode-9"}, {"data", json::object()}}, {{"lang", "fr"}}},
      {{{"quv", "vscode-8"}, {"data", json::object()}}, {{"lang", "en"}}},
      {{{"quv", "vscode-9"}, {"data", {{"lang", nullptr}}}}, {{"lang", nullptr}}},
      {{{"domain", "code"}}, unchanged},
      {{{"data", {1, 2}}}, unchanged},
      {json::array({1}), unchanged},
  };
  for (const auto& c : cases) {
    json m = c.message;
    ASSERT_TRUE(bridge::enrich::enrich_message_value(m, *pm).ok());
    if (c.expected_data.is_discarded()) {
      EXPECT_EQ(m, c.message);
    } else {
      EXPECT_EQ(m["data"], c.expected_data) << c.message;
    }
  }

  auto text = bridge::enrich::enrich_message(R"({"data":{"fpath":"/work/app/x"}})", *pm);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"data":{"fpath":"/work/app/x","lang":"en","origin":"github.com:acme/app","projectRoot":"/work/app"}})");
  EXPECT_EQ(bridge::enrich::enrich_message("{", *pm).error().message().rfind("Failed to parse message for enrichment: ", 0), 0u);

  pm->shutting_down = true;
  json m = {{"data", {{"filePath", "/work/app/a"}}}};
  ASSERT_TRUE(bridge::enrich::enrich_message_value(m, *pm).ok());
  EXPECT_EQ(m, (json{{"data", {{"filePath", "/work/app/a"}}}}));
}

// What goes out names the repository the folder holds now: a registered folder whose origin
// was changed is read again, on the engine road and on the road to extensions alike.
TEST_F(SocketBridge, EnrichmentNamesTheOriginTheFolderHasNow) {
  kit::FakeBin bin;
  bin.add_fixed("gh", "", 1, "not logged in");  // fork detection learns nothing
  kit::GitRepo repo;
  repo.write("src/a.rs", "fn a() {}\n");
  repo.commit("first");
  repo.add_remote("origin", "git@github.com:acme/app.git");
  const auto engine = std::shared_ptr(*pm->quorrel_state.lock());
  ASSERT_TRUE(engine->repo->add_project({"p-app", "app", repo.path(), ""}).ok());
  ASSERT_EQ(engine->repo->get_project("p-app")->origin, "github.com:acme/app");
  repo.git("remote", "set-url", "origin", "https://github.com/acme/other.git");
  const std::string file = (repo.path() / "src" / "a.rs").string();
  const std::string root = quorrel::services::repo::path_text(repo.path());

  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  editor.send_json({{"domain", "code"}, {"action", "echo"}, {"quv", quv}, {"data", {{"filePath", file}}}});
  const json echoed = editor.read_json()["data"]["echo"];
  EXPECT_EQ(echoed["origin"], "github.com:acme/other");
  EXPECT_EQ(echoed["projectRoot"], root);

  // The front end's message to an extension.
  Peer ext(socket_path());
  ext.extension_handshake("notes", {"notes"});
  auto sent = bridge::send_message(
      json{{"domain", "notes"}, {"action", "list"}, {"quv", "0"}, {"data", {{"fpath", file}}}}.dump(), *pm,
      bridge::AppHandle{});
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(ext.read_json()["data"]["origin"], "github.com:acme/other");

  // The folder is registered anew, without what belonged to the old repository.
  EXPECT_EQ(engine->repo->get_project("p-app")->origin, "github.com:acme/other");
}

}  // namespace
