// Tests of search result grouping and ranking, of the limit on searches in flight, and of the
// fan-out to a group and the context search over the socket.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/handlers/search.hpp"
#include "quorrel/handlers/board_socket.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::handlers::search;

TEST(SearchGroups, ScoresAndRanking) {
  EXPECT_FALSE(build_group("o", "p", json{{"intents", json::array()}, {"decisions", "not a list"}}));
  EXPECT_FALSE(build_group("o", "p", json::object()));
  EXPECT_EQ(*build_group("o", "App", std::string("API request failed (500): boom")),
            (json{{"origin", "o"}, {"projectName", "App"}, {"intents", json::array()}, {"decisions", json::array()},
                  {"bestScore", 0.0}, {"error", "API request failed (500): boom"}}));

  struct Case {
    json reply;
    double best;
  };
  const Case cases[] = {
      {{{"intents", {{{"score", 0.4}}, {{"score", 0.9}}}}, {"decisions", {{{"score", 0.7}}}}}, 0.9},
      {{{"intents", {{{"score", -0.5}}, {{"score", -2}}}}}, 0.0},
      {{{"decisions", {{{"score", 2}}, {{"score", "3"}}, {{"x", 1}}}}}, 2.0},
  };
  for (const auto& c : cases) {
    auto group = build_group("o", "", c.reply);
    ASSERT_TRUE(group) << c.reply.dump();
    EXPECT_EQ((*group)["bestScore"].get<double>(), c.best) << c.reply.dump();
    EXPECT_TRUE((*group)["bestScore"].is_number_float());
  }

  std::vector<json> groups = {
      {{"origin", "failed-1"}, {"bestScore", 0.0}, {"error", "x"}},
      {{"origin", "low"}, {"bestScore", 0.5}},
      {{"origin", "zero"}, {"bestScore", 0.0}},
      {{"origin", "failed-2"}, {"bestScore", 0.0}, {"error", nullptr}},
      {{"origin", "high"}, {"bestScore", 0.9}},
      {{"origin", "low-too"}, {"bestScore", 0.5}},
  };
  sort_groups(groups);
  std::vector<std::string> order;
  for (const auto& g : groups) order.push_back(g["origin"]);
  EXPECT_EQ(order, (std::vector<std::string>{"high", "low", "low-too", "zero", "failed-1", "failed-2"}));
}

TEST(SearchFanOut, KeepsAtMostFourSearchesInFlight) {
  std::vector<std::pair<std::string, std::string>> origins;
  for (int i = 0; i < 6; ++i) origins.emplace_back("o" + std::to_string(i), "p" + std::to_string(i));

  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int started = 0;
  int most = 0;
  std::vector<std::string> start_order;
  // Each search holds on until the pool is full or every origin has started, so a fan-out
  // that allowed more than four at once would show it in `most`.
  const auto groups = fan_out(origins, [&](const std::string& origin) -> SearchOutcome {
    std::unique_lock lock(mu);
    ++running;
    ++started;
    start_order.push_back(origin);
    most = std::max(most, running);
    cv.notify_all();
    cv.wait(lock, [&] { return running >= static_cast<int>(MAX_IN_FLIGHT) || started == 6; });
    --running;
    if (origin == "o1") return std::string("unreachable");
    if (origin == "o2") return json{{"intents", json::array()}};
    return json{{"intents", {{{"score", 0.5}}}}};
  });
  EXPECT_EQ(most, 4);
  EXPECT_EQ(started, 6);
  // The first four of the list start first; the empty result is dropped, the failure kept.
  std::sort(start_order.begin(), start_order.begin() + 4);
  EXPECT_EQ(std::vector<std::string>(start_order.begin(), start_order.begin() + 4),
            (std::vector<std::string>{"o0", "o1", "o2", "o3"}));
  EXPECT_EQ(groups.size(), 5u);
  EXPECT_TRUE(fan_out({}, [](const std::string&) -> SearchOutcome { return json::object(); }).empty());
}

// The number of threads of this process.
long search_test_thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// In a process of its own: one thread more than this process has, for a user of its own, so
// the first search gets its thread and the later ones are refused. Ends the process with 0
// when every origin was answered.
[[noreturn]] void search_with_threads_refused() {
  const long threads = search_test_thread_count();
  const rlimit limit{static_cast<rlim_t>(threads + 1), static_cast<rlim_t>(threads + 1)};
  const uid_t nobody_else = 0x7ff00000u + static_cast<uid_t>(::getpid() % 4096);
  if (threads < 1 || ::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setresuid(nobody_else, nobody_else, nobody_else) != 0)
    std::_Exit(2);
  std::vector<std::pair<std::string, std::string>> origins;
  for (int i = 0; i < 4; ++i) origins.emplace_back("o" + std::to_string(i), "p");
  std::mutex mu;
  std::condition_variable cv;
  int others_done = 0;
  const auto groups = fan_out(origins, [&](const std::string& origin) -> SearchOutcome {
    std::unique_lock lock(mu);
    if (origin == "o0") {
      // Holds its thread until the others were served.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return others_done == 3; });
    } else {
      ++others_done;
      cv.notify_all();
    }
    return json{{"intents", {{{"score", 0.5}}}}};
  });
  std::_Exit(groups.size() == 4 && others_done == 3 ? 0 : 1);
}

// A system that refuses a thread to a search does not end the process: the search runs on the
// requester's thread instead, and every origin is answered.
TEST(SearchFanOut, ASearchRefusedAThreadRunsOnTheCallersThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the search as a user with a thread limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(search_with_threads_refused(), ::testing::ExitedWithCode(0), "");
}

using board_socket::BoardOverSocket;
using board_socket::kUuid;

TEST_F(BoardOverSocket, SearchFansOutToTheGroupAndContextSearchPrimesLabels) {
  kit::GitRepo one;
  kit::GitRepo two;
  kit::GitRepo other;
  using quorrel::services::repo::Project;
  state->repo->add_project_sync(Project("p1", "One", one.path(), "github.com:team/one"));
  state->repo->add_project_sync(Project("p2", "Two", two.path(), "github.com:team/two"));
  state->repo->add_project_sync(Project("p3", "Other", other.path(), "github.com:team/other"));
  state->repo->add_project_sync(Project("p4", "Local", other.path() / "x", "local"));
  data("project-group", "create", {{"name", "Team"}});
  data("project-group", "assign", {{"root", one.path().string()}, {"groupId", "team"}});
  data("project-group", "assign", {{"root", two.path().string()}, {"groupId", "team"}});

  cloud.on("POST", "/v2/search", [](const kit::Request& r) {
    const json body = r.json();
    if (body["origin"] == "github.com:team/two") return kit::Reply(500, "{\"error\":\"down\"}");
    return kit::Reply::json(200, {{"intents", {{{"id", "i"}, {"score", 0.8}}}}});
  });
  const json found = data("search", "workspace", {{"query", "  login  "}, {"groupId", "team"}, {"maxIntents", 3},
                                                  {"minScore", 0.5}, {"activeFiles", {"a"}}});
  ASSERT_EQ(found["groups"].size(), 2u);
  EXPECT_EQ(found["groups"][0]["origin"], "github.com:team/one");
  EXPECT_EQ(found["groups"][0]["projectName"], "One");
  EXPECT_EQ(found["groups"][0]["bestScore"], 0.8);
  EXPECT_EQ(found["groups"][1]["origin"], "github.com:team/two");
  EXPECT_TRUE(found["groups"][1].contains("error"));
  EXPECT_TRUE(found["success"].get<bool>());
  std::set<std::string> origins;
  for (const auto& r : cloud.requests_for("POST", "/v2/search")) {
    const json body = r.json();
    origins.insert(body["origin"].get<std::string>());
    EXPECT_EQ(body, (json{{"activeFiles", json::array()}, {"maxIntents", 3}, {"origin", body["origin"]}, {"query", "login"}}));
  }
  EXPECT_EQ(origins, (std::set<std::string>{"github.com:team/one", "github.com:team/two"}));
  EXPECT_EQ(data("search", "workspace", {{"query", "x"}, {"groupId", "team"}, {"origin", "github.com:team/solo"}})["groups"][0]["projectName"], "");
  EXPECT_EQ(err("search", "workspace", {{"query", "   "}}), "query is required");

  cloud.on("POST", "/v2/search",
           kit::Reply::json(200, {{"relevantDecisions", {{{"decisionId", kUuid}, {"summary", "Use tokens"}, {"type", "t"}}}},
                                  {"extra", 1}}));
  const json context = data("search", "context", {{"origin", "o"}, {"query", " q "}, {"minScore", 1}});
  EXPECT_EQ(context["extra"], 1);
  const json body = cloud.requests_for("POST", "/v2/search").back().json();
  EXPECT_EQ(body.dump(), R"({"activeFiles":[],"minScore":1.0,"origin":"o","query":" q "})");

  // The primed label answers the session's reference without a cloud call.
  EXPECT_EQ(data("session", "referenced-entities", {{"repoOrigin", "o"}, {"sessionId", "s1"}, {"candidates", {kUuid}}}),
            (json{{"recorded", 1}, {"success", true}}));
  for (const auto& r : cloud.requests()) EXPECT_EQ(r.path.rfind("/v2/decisions", 0), std::string::npos) << r.path;
}

}  // namespace
