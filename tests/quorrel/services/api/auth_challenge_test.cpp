// Tests of cloud auth challenges: Link header hints, origin of a call, the swarm gate.
#include "quorrel/services/api/auth_challenge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "quorrel/services/api/swarm_gates.hpp"

namespace {

using namespace quorrel::services::api;

// The two helpers build the two kinds of AuthCommit, so a table row can write an expected hint as
// prefix("a") or legacy("b", -3).
AuthCommit prefix(std::string s) { return AuthCommit{AuthCommit::Prefix{std::move(s)}}; }
AuthCommit legacy(std::string b, std::int64_t at) { return AuthCommit{AuthCommit::Legacy{std::move(b), at}}; }

TEST(LinkHeader, ReadsOriginAndHints) {
  struct Case {
    std::string header;
    std::optional<AuthChallenge> expected;
  };
  // Two or more blanks separate hints. In the first row, "abc123  main 7" splits into "abc123", a
  // prefix because nothing follows it, and "main 7", a branch with a number. A hint whose number
  // does not parse is dropped while the others stay, as "main x  keep" shows. With no usable hint
  // left, the whole header gives nullopt. So do a wrong order of the two links and an upper-case
  // rel value.
  const std::vector<Case> cases = {
      {R"(<team/app>; rel="origin", <abc123  main 7>; rel="authCommits")",
       AuthChallenge{"team/app", {prefix("abc123"), legacy("main", 7)}}},
      {R"(junk <o>;rel="origin",<a  b -3  c +4>;   rel="authCommits" tail)",
       AuthChallenge{"o", {prefix("a"), legacy("b", -3), legacy("c", 4)}}},
      // One blank does not separate hints: "a b 3" is a branch "a" with the rest "b 3".
      {R"(<o>; rel="origin", <a b 3>; rel="authCommits")", std::nullopt},
      {R"(<o>; rel="origin", <main x  keep>; rel="authCommits")", AuthChallenge{"o", {prefix("keep")}}},
      {R"(<o>; rel="origin", <main 99999999999999999999>; rel="authCommits")", std::nullopt},
      {R"(<o>; rel="origin", <>; rel="authCommits")", std::nullopt},
      {R"(<a>; rel="authCommits", <o>; rel="origin")", std::nullopt},
      {R"(<o>; rel="ORIGIN", <a>; rel="authCommits")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parse_link_header(c.header), c.expected);
  }
}

TEST(OriginOfCall, QueryWinsOverBody) {
  const nlohmann::json body_o = {{"origin", "o"}};
  const nlohmann::json body_num = {{"origin", 5}};
  const nlohmann::json body_empty = {{"origin", ""}};
  struct Case {
    std::string path;
    const nlohmann::json* body;
    std::optional<std::string> expected;
  };
  // An empty origin in the query is skipped, so "origin=&origin=abc" gives "abc". The value is
  // handed back as written, with %3A not decoded. The body counts only when the query names no
  // origin, and only with a non-empty string: 5 and "" both give nullopt.
  const std::vector<Case> cases = {
      {"/intents?origin=&origin=abc", nullptr, "abc"},
      {"/intents?lang=en&origin=git%3Ax", &body_o, "git%3Ax"},
      {"/intents?lang=en", &body_o, "o"},
      {"/intents", &body_o, "o"},
      {"/intents", &body_num, std::nullopt},
      {"/intents", &body_empty, std::nullopt},
      {"/intents?xorigin=a", nullptr, std::nullopt},
      {"/intents", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(origin_of(c.path, c.body), c.expected);
  }
}

TEST(SwarmGate, CallsThatQueuedBehindOneAuthorizationDoNotAuthorizeAgain) {
  SwarmAuthGates gates;
  auto gate = gates.for_origin("team/app");
  EXPECT_EQ(gates.for_origin("team/app"), gate);
  EXPECT_NE(gates.for_origin("team/App"), gate);

  // A ticket is the generation seen on entry, so both are 0 here.
  const auto ticket_a = gate->enter();
  const auto ticket_b = gate->enter();
  int runs = 0;
  // A's callback runs and its false is passed back, yet the generation still goes up to 1. B's
  // ticket 0 is then out of date, so its callback is skipped and the answer is true.
  EXPECT_FALSE(gate->authorize_once(ticket_a, [&] { return ++runs, false; }));
  // B took its ticket before A's authorization: it repeats without a second one.
  EXPECT_TRUE(gate->authorize_once(ticket_b, [&] { return ++runs, true; }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(gate->generation(), 1u);
  // A new ticket authorizes again.
  EXPECT_TRUE(gate->authorize_once(gate->enter(), [&] { return ++runs, true; }));
  EXPECT_EQ(runs, 2);
}

TEST(SwarmGate, EnteringWaitsForARunningAuthorizationOfThatOriginOnly) {
  SwarmAuthGates gates;
  auto gate = gates.for_origin("a");
  std::promise<void> started;
  std::promise<void> finish;
  auto finish_future = finish.get_future().share();
  std::thread authorizer([&] {
    // enter() is evaluated as an argument, so the ticket is drawn before authorize_once() starts
    // to hold others up.
    gate->authorize_once(gate->enter(), [&] {
      started.set_value();
      finish_future.wait();
      return true;
    });
  });
  // Without this wait the waiter below could enter before the authorization is running and see
  // generation 0.
  started.get_future().wait();

  // Another origin is not held up.
  EXPECT_EQ(gates.for_origin("b")->enter(), 0u);

  std::atomic<bool> entered{false};
  std::uint64_t seen = 0;
  std::thread waiter([&] {
    seen = gate->enter();
    entered = true;
  });
  // The pause gives the waiter time to reach enter() and block there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  // This must come before the joins: the authorizer waits for it, and the waiter waits for the
  // authorizer. The join also makes the plain variable seen readable here.
  finish.set_value();
  authorizer.join();
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(seen, 1u);  // it saw the generation raised by the authorization
}

}  // namespace
