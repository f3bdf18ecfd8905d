// Tests of client id numbering: per type, never reused, distinct when connecting together.
#include "tovik/quv_manager.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tovik::quv_manager::QUVManager;

TEST(QuvManager, NumbersArePerTypeAndNeverReused) {
  QUVManager m;
  struct Step {
    std::string type;
    std::string id;
  };
  // Types are matched with case, so "VSCode" starts at 1 beside "vscode"; the empty type has a
  // count of its own, and the third "vscode" still gets 3 after other types came between.
  const std::vector<Step> steps = {
      {"vscode", "vscode-1"}, {"vscode", "vscode-2"}, {"VSCode", "VSCode-1"},
      {"", "-1"},             {"a-b", "a-b-1"},       {"vscode", "vscode-3"},
  };
  for (const auto& s : steps) EXPECT_EQ(m.assign_quv_id(s.type), s.id);

  m.release_quv_id("vscode-1");
  m.release_quv_id("vscode-1");     // twice
  m.release_quv_id("never-given");  // unknown
  EXPECT_FALSE(m.is_live("vscode-1"));
  EXPECT_TRUE(m.is_live("vscode-2"));
  // Three ids of this type were given out above, so the next is 4: releasing number 1, even twice,
  // neither frees it nor moves the count.
  EXPECT_EQ(m.assign_quv_id("vscode"), "vscode-4");
}

TEST(QuvManager, ClientsConnectingTogetherGetDistinctConsecutiveIds) {
  QUVManager m;
  constexpr int kThreads = 8, kEach = 200;
  // Sized before the threads start, so each thread appends only to its own element and needs no
  // lock.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(m.assign_quv_id("agent"));
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // A number given out twice would leave the set smaller than 8 * 200 = 1600.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int n = 1; n <= kThreads * kEach; ++n) {
    EXPECT_TRUE(all.count("agent-" + std::to_string(n))) << n;
    EXPECT_TRUE(m.is_live("agent-" + std::to_string(n)));
  }
}

}  // namespace
