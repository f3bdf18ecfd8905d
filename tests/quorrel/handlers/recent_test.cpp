// Tests of the recent projects: the path hash stays what earlier builds stored, and the recent
// projects and groups survive a restart.
#include "quorrel/handlers/recent.hpp"
#include "support/crypto.hpp"
#include "quorrel/handlers/board_socket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace recent = quorrel::handlers::recent;

// Values taken from the hand-written SipHash-1-3 this code used before; ids already stored
// must keep their value.
TEST(RecentProjectIds, HashesMatchEarlierBuilds) {
  // The input is a std::string and not a C string, because one of the cases contains zero bytes.
  struct Case {
    std::string bytes;
    std::uint64_t want;
  };
  // SipHash reads its input in words of 8 bytes and handles the rest apart, so the lengths 7, 8, 9
  // and 16 sit on both sides of that border. The bytes need not be valid UTF-8. The zero bytes are
  // given with their length, as a plain literal would end at the first one and repeat the empty
  // case.
  const std::vector<Case> cases = {
      {"", 0xd1fba762150c532cULL},
      {"a", 0x407448d2b89b1813ULL},
      {"1234567", 0xa33d651594fdae81ULL},
      {"12345678", 0x3489982430560a87ULL},
      {"123456789", 0x0fbc0f0007965fcfULL},
      {"abcdefghijklmnop", 0x94f60d3d29e6a312ULL},
      {std::string(1000, 'x'), 0x1b47c0cc4dd21f05ULL},
      {"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC", 0x2557432f5f7879beULL},
      {"\xFF\xFE\xC0\x80", 0x8ae3de47de5f1218ULL},
      {std::string("\0\0\0", 3), 0xd506738d5400b538ULL},
  };
  for (const auto& c : cases) {
    // Prints the length and not the bytes, since some inputs are not printable.
    EXPECT_EQ(support::crypto::siphash13(c.bytes), c.want) << c.bytes.size() << " bytes";
  }

  struct Path {
    std::string root;
    std::string id;
  };
  // An id is the first argument, a hyphen and 16 hex digits. The path is normalised before
  // hashing: doubled slashes, "." steps and a final slash do not change the id, and an empty path
  // equals "/". Invalid UTF-8 is accepted as it stands.
  const std::vector<Path> paths = {
      {"", "7-bd60acb658c79e45"},
      {"/", "7-bd60acb658c79e45"},
      {"/home/u/app", "7-31deb20ae66e885"},
      {"/home//u/./app/", "7-31deb20ae66e885"},
      {"/home/u/\xE6\x97\xA5\xE6\x9C\xAC", "7-1cee24e28ee589e2"},
      {"/tmp/\xFF", "7-6b0cfddc789006b8"},
  };
  for (const auto& p : paths) {
    EXPECT_EQ(recent::recent_project_id("7", p.root), p.id) << p.root;
  }
}

using board_socket::BoardOverSocket;
using nlohmann::json;

// Fills the recent list and the groups through one engine, then starts a second one on the same
// home and compares. The final snapshot is the expected value after the restart, so all changes to
// groups have to come before it.
TEST_F(BoardOverSocket, RecentProjectsAndGroupsSurviveARestart) {
  kit::GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("first");
  repo.add_remote("origin", "git@github.com:team/app.git");
  const std::string root = repo.path().string();

  // Registered projects with a remote are offered, stamped now; local ones are not.
  using quorrel::services::repo::Project;
  kit::GitRepo registered;
  kit::GitRepo local;
  state->repo->add_project_sync(Project("r1", "Reg", registered.path(), "github.com:team/reg"));
  state->repo->add_project_sync(Project("r2", "Loc", local.path(), "local"));
  const json offered = data("recent", "list");
  ASSERT_EQ(offered["projects"].size(), 1u);
  EXPECT_EQ(offered["projects"][0]["name"], "Reg");
  EXPECT_EQ(offered["projects"][0]["origin"], "github.com:team/reg");

  const auto plain = home.path() / "plain";
  std::filesystem::create_directories(plain);
  // A folder without a repository is answered inside data, and the message only has to begin with
  // this text.
  EXPECT_EQ(data("recent", "select", {{"root", plain.string()}})["error"].get<std::string>().rfind("Not a git repository: ", 0),
            0u);

  const json selected = data("recent", "select", {{"root", root}, {"quv", "7"}});
  EXPECT_EQ(selected["root"], root);
  EXPECT_EQ(selected["origin"], "github.com:team/app");
  // The quv of the request becomes the front part of the id. The next call sends none and still
  // gets the same id, so a stored project keeps the one it has.
  EXPECT_EQ(selected["id"].get<std::string>().rfind("7-", 0), 0u);
  EXPECT_FALSE(selected["branches"].empty());
  // Selecting again registers nothing new and keeps the id.
  EXPECT_EQ(data("recent", "select", {{"root", root}})["id"], selected["id"]);
  std::size_t with_root = 0;
  for (const auto& p : state->repo->get_projects()) with_root += p.root == repo.path() ? 1 : 0;
  EXPECT_EQ(with_root, 1u);
  // The selected project and the registered "Reg" make two; "Loc" is still left out.
  EXPECT_EQ(data("recent", "list")["projects"].size(), 2u);
  // A path that is gone gets its own answer with removed set, different from the one for a folder
  // that is no repository.
  EXPECT_EQ(data("recent", "select", {{"root", root + "/gone"}}),
            (json{{"error", "Project no longer exists"}, {"removed", true}}));

  const json created = data("project-group", "create", {{"name", "  My Team!! "}});
  // The id is the name in lower case with a hyphen between words and the other characters dropped:
  // "  My Team!! " gives my-team. The next name leads to the same id and gets -2, and "Default"
  // runs into the built-in group and becomes default-2.
  EXPECT_EQ(created["createdId"], "my-team");
  EXPECT_EQ(data("project-group", "create", {{"name", "My Team"}})["createdId"], "my-team-2");
  EXPECT_EQ(data("project-group", "create", {{"name", "Default"}})["createdId"], "default-2");
  EXPECT_EQ(err("project-group", "rename", {{"id", "default"}, {"name", "x"}}), "the Default workspace cannot be renamed");
  EXPECT_EQ(err("project-group", "assign", {{"root", root}}), "missing field `groupId`");
  data("project-group", "assign", {{"root", root}, {"groupId", "my-team"}});
  data("project-group", "delete", {{"id", "my-team-2"}});
  const json snap = data("project-group", "set-current", {{"groupId", "my-team"}});
  EXPECT_EQ(snap["currentGroupId"], "my-team");
  // Membership is keyed by the project's root path, not by its id.
  EXPECT_EQ(snap["membership"], (json{{root, "my-team"}}));
  // Order -1 puts the default group ahead of the created ones.
  EXPECT_EQ(snap["groups"][0], (json{{"id", "default"}, {"isDefault", true}, {"name", "Default"}, {"order", -1}}));
  // The name is only trimmed and keeps its capitals and marks; just the id is simplified.
  EXPECT_EQ(snap["groups"][1], (json{{"id", "my-team"}, {"isDefault", false}, {"name", "My Team!!"}, {"order", 1}}));
  // The default group, my-team and default-2 are left, as my-team-2 was deleted.
  EXPECT_EQ(snap["groups"].size(), 3u);

  // A second engine on the same home reads what the first one stored.
  bridge.stop();
  // Drops the test's hold on the first engine before the second starts, so what follows has to
  // come from the stored data.
  state.reset();
  auto restarted = start_engine();
  // Calls the new engine directly, without a socket. A failed call is reported and returns null,
  // so the comparisons after it fail without reading a value that is not there.
  const auto route = [&](const std::string& domain, const std::string& action, const json& d) {
    quorrel::handlers::IpcMessage msg{domain, action, d, "0", std::nullopt};
    auto out = restarted->route(msg);
    EXPECT_TRUE(out.ok()) << domain << ":" << action;
    return out.ok() ? *out : json();
  };
  EXPECT_EQ(route("project-group", "list", nullptr), snap);
  const json recent = route("recent", "list", nullptr);
  // Only the selected project was stored. "Reg" was offered because the first engine had it
  // registered, and the second engine does not know it.
  ASSERT_EQ(recent["projects"].size(), 1u);
  EXPECT_EQ(recent["projects"][0]["root"], root);
  EXPECT_EQ(route("recent", "remove", {{"root", root}}), (json{{"success", true}}));
  EXPECT_EQ(route("recent", "list", nullptr), (json{{"projects", json::array()}}));
}

// A project chosen while the clock ran two days ahead must not stay above the one chosen
// after the clock was set back: the list heads with the last choice.
TEST_F(BoardOverSocket, TheLastChoiceHeadsTheListAfterTheClockWasSetBack) {
  kit::GitRepo earlier;
  kit::GitRepo last;
  for (kit::GitRepo* r : {&earlier, &last}) {
    r->write("a.txt", "a\n");
    r->commit("first");
  }
  using quorrel::services::api::RecentProject;
  auto ahead = RecentProject::make(earlier.path().string(), "Earlier", "github.com:team/earlier", std::nullopt);
  // Moves the stamp two days ahead in milliseconds, 172,800,000. Starting with a 64-bit factor
  // keeps the whole product in 64 bits.
  ahead.last_accessed += std::int64_t{2} * 24 * 3600 * 1000;
  // Saved through the service and not through select, so that the test can set the stamp itself.
  ASSERT_TRUE(state->api->save_recent_project(ahead).ok());

  data("recent", "select", {{"root", last.path().string()}});
  const json listed = data("recent", "list");
  ASSERT_EQ(listed["projects"].size(), 2u) << listed.dump();
  // By the clock alone the earlier project would come first, as its stamp is two days later than
  // the present time. The order of choosing has to win.
  EXPECT_EQ(listed["projects"][0]["root"], last.path().string()) << listed.dump();
  EXPECT_EQ(listed["projects"][1]["root"], earlier.path().string()) << listed.dump();
}

}  // namespace
