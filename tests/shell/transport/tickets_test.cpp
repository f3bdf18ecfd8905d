// Tests of commands answered later: tickets, collected and called-off answers, gone pages, the bytes answers hold.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/eventually.hpp"
#include "kit/gate.hpp"
#include "shell/transport/fixture.hpp"
#include "shell/transport/tickets.hpp"
#include "support/caller.hpp"

namespace {

using nlohmann::json;
using shell_test::RawConnection;
using shell_test::dump_error;
using shell_test::LimitedShell;
using shell_test::ShellTransportTest;
using shell_test::EventReader;
using shell_test::OpenAtEnd;

// A command that waits is answered later: a ticket at once, the answer announced on the event
// stream and collected once. Many such waits hold no worker, so a command answered at once
// still answers while they wait.
TEST_F(ShellTransportTest, CommandsAnsweredLaterHoldNothingWhileTheyWait) {
  kit::Gate gate;
  OpenAtEnd opens{gate};
  app_->commands().add("slow", shell::CommandKind::Immediate, [&gate](const json& args) {
    gate.wait();
    return shell::CommandResult(args);
  });
  EventReader events(port_, app_->token());
  ASSERT_TRUE(events.wait_for("retry:"));
  auto later = auth();
  later.emplace("X-Answer", "later");
  auto collect = [&](const std::string& ticket) {
    return client().Post(("/ipc/answer/" + ticket).c_str(), auth(), "", "application/json");
  };

  std::vector<std::string> tickets;
  for (int i = 0; i < 24; ++i) {  // more than the transport has workers
    auto res = post("slow", json{{"n", i}}.dump(), later);
    ASSERT_TRUE(res) << i;
    ASSERT_EQ(res->status, 202) << res->body;
    tickets.push_back(json::parse(res->body).at("ticket").get<std::string>());
    EXPECT_EQ(res->get_header_value("X-Ticket"), tickets.back());
  }
  auto echo = post("echo", R"({"k":1})", auth());
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  auto early = collect(tickets[0]);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 202);

  gate.open();
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(events.wait_for(R"({"event":"ipc:answer","payload":{"ticket":")" + tickets[i]));
    auto answer = collect(tickets[i]);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(json::parse(answer->body), (json{{"n", i}}));
    auto again = collect(tickets[i]);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
  }
  app_.reset();
}

// Each command answered later holds a thread and its answer's text while it runs, and a page
// may send hundreds: at most sixteen run at once, the others wait their turn and all are
// answered in the end.
TEST_F(ShellTransportTest, CommandsAnsweredLaterRunAtMostSixteenAtOnce) {
  auto counts = std::make_shared<shell_test::Held>();
  OpenAtEnd opens{counts->gate};
  kit::Gate& gate = counts->gate;
  std::atomic<int>& running = counts->running;
  std::atomic<int>& most = counts->most;
  app_->commands().add("held", shell::CommandKind::Immediate, [counts](const json& args) {
    counts->hold();
    return shell::CommandResult(args);
  });
  auto later = auth();
  later.emplace("X-Answer", "later");
  std::vector<std::string> tickets;
  for (int i = 0; i < 40; ++i) {
    auto res = post("held", json{{"n", i}}.dump(), later);
    ASSERT_TRUE(res) << i;
    ASSERT_EQ(res->status, 202) << res->body;
    tickets.push_back(json::parse(res->body).at("ticket").get<std::string>());
  }
  ASSERT_TRUE(kit::eventually([&] { return running.load() == 16; }));
  EXPECT_FALSE(kit::eventually([&] { return running.load() > 16; }, std::chrono::milliseconds(300)))
      << running.load() << " ran at once";
  gate.open();
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(kit::eventually([&] {
      auto answer = client().Post(("/ipc/answer/" + tickets[i]).c_str(), auth(), "", "application/json");
      if (!answer || answer->status == 202) return false;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(json::parse(answer->body), (json{{"n", i}}));
      return true;
    }));
  }
  EXPECT_EQ(most.load(), 16);
}

// Failures keep their statuses; a called-off command finds its caller gone, and its answer is
// not kept.
TEST_F(ShellTransportTest, CommandsAnsweredLaterFailAndAreCalledOff) {
  kit::Gate gate;
  OpenAtEnd opens{gate};
  std::atomic<int> saw_gone{-1};
  app_->commands().add("peek", shell::CommandKind::Immediate, [&](const json&) {
    const auto gone = support::caller::gone_check();
    gate.wait();
    saw_gone = gone && gone() ? 1 : 0;
    return shell::CommandResult(json(true));
  });
  auto later = auth();
  later.emplace("X-Answer", "later");
  auto collect = [&](const std::string& ticket) {
    return client().Post(("/ipc/answer/" + ticket).c_str(), auth(), "", "application/json");
  };

  auto res = post("nope", "{}", later);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  res = collect("0123abcd");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  res = post("fail", "{}", later);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202);
  const std::string failed = json::parse(res->body).at("ticket").get<std::string>();
  ASSERT_TRUE(kit::eventually([&] {
    auto answer = collect(failed);
    if (!answer || answer->status == 202) return false;
    EXPECT_EQ(answer->status, 422);
    EXPECT_EQ(answer->body, dump_error("boom: {\"status\":409}"));
    return true;
  }));

  res = post("peek", "{}", later);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202);
  const std::string peeked = json::parse(res->body).at("ticket").get<std::string>();
  ASSERT_TRUE(gate.await_reached());
  res = client().Post(("/ipc/cancel/" + peeked).c_str(), auth(), "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  gate.open();
  ASSERT_TRUE(kit::eventually([&] { return saw_gone.load() != -1; }));
  EXPECT_EQ(saw_gone.load(), 1);
  ASSERT_TRUE(kit::eventually([&] {
    auto answer = collect(peeked);
    return answer && answer->status == 404;
  }));
}

// A page reloaded while its commands ran never collects their answers. Once its event stream
// has closed, they are dropped: they no longer hold the room of new pages' commands.
TEST(ShellTransportLimits, AGonePagesUncollectedAnswersAreDropped) {
  shell::TransportLimits limits;
  limits.page_gone_after = std::chrono::milliseconds(0);
  LimitedShell shell(limits);
  const std::string token = shell.app->token();
  httplib::Client client("127.0.0.1", shell.port);
  client.set_read_timeout(std::chrono::seconds(20));
  const auto later = [&](const std::string& page) {
    httplib::Headers headers{{"Authorization", "Bearer " + token}, {"X-Answer", "later"}, {"X-Page", page}};
    return client.Post("/ipc/echo", headers, R"({"n":1})", "application/json");
  };

  auto stream = std::make_unique<RawConnection>(shell.port);
  ASSERT_TRUE(stream->send("GET /ipc/events?page=old-page HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n" + shell.host() + "\r\n"));
  ASSERT_NE(stream->read("retry:").find("retry:"), std::string::npos);
  std::string first;
  for (int i = 0; i < 512; ++i) {
    auto res = later("old-page");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << i << " " << res->body;
    if (i == 0) first = json::parse(res->body).at("ticket").get<std::string>();
  }
  // Every answer is in (each is announced on the stream), and none collected: no room.
  ASSERT_NE(stream->read("\"" + first + "\"").find(first), std::string::npos);
  auto full = later("new-page");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);

  // The page reloads: its stream closes, which the server sees at its next event.
  stream.reset();
  ASSERT_TRUE(kit::eventually([&] {
    (void)shell.app->emit("nudge", json::object());
    auto res = later("new-page");
    return res && res->status == 202;
  }, std::chrono::seconds(30)));
  auto gone = client.Post(("/ipc/answer/" + first).c_str(), {{"Authorization", "Bearer " + token}}, "",
                          "application/json");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

// Answers that wait to be collected are bounded in bytes: the oldest gives way, and its
// collector learns why.
TEST(ShellTransportLimits, AnswersWaitingToBeCollectedAreBoundedInBytes) {
  shell::TransportLimits limits;
  limits.answers_held_bytes = 10000;
  LimitedShell shell(limits);
  shell.app->commands().add("big", shell::CommandKind::Immediate, [](const json& args) {
    return shell::CommandResult(json{{"n", args.at("n")}, {"text", std::string(6000, 'x')}});
  });
  const std::string token = shell.app->token();
  httplib::Client client("127.0.0.1", shell.port);
  const httplib::Headers auth{{"Authorization", "Bearer " + token}};
  auto collect = [&](const std::string& ticket) {
    return client.Post(("/ipc/answer/" + ticket).c_str(), auth, "", "application/json");
  };
  EventReader events(shell.port, token);
  ASSERT_TRUE(events.wait_for("retry:"));
  std::vector<std::string> tickets;
  for (int n = 0; n < 2; ++n) {
    auto headers = auth;
    headers.emplace("X-Answer", "later");
    auto res = client.Post("/ipc/big", headers, json{{"n", n}}.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202);
    tickets.push_back(json::parse(res->body).at("ticket").get<std::string>());
    // Each answer is in before the next command goes.
    ASSERT_TRUE(events.wait_for(R"({"event":"ipc:answer","payload":{"ticket":")" + tickets.back()));
  }
  auto second = collect(tickets[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(json::parse(second->body).at("n"), 1);
  auto first = collect(tickets[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 422);
  EXPECT_EQ(first->body, dump_error("The answer was not kept: answers waiting to be collected held more than "
                                    "10000 bytes"));
  shell.app.reset();  // ends the event stream
}

}  // namespace

namespace {

// The memory the answers waiting in `tickets` take, as malloc gave it to them.
std::size_t memory_held(const shell::transport::Tickets& tickets) {
  std::size_t held = 0;
  for (const auto& [id, ticket] : tickets.open) {
    if (ticket.result) held += ticket.result->body.capacity();
  }
  return held;
}

}  // namespace

// The bound on answers waiting to be collected is a bound on memory: an answer that gives way
// gives its memory back with it, and one kept counts what it takes, not only its length.
TEST(ShellTransportLimits, AnswersThatGiveWayGiveTheirMemoryBack) {
  shell::TransportLimits limits;
  limits.answers_held_bytes = 8 * 1024 * 1024;
  shell::transport::Tickets tickets(limits);
  std::lock_guard lock(tickets.mutex);
  for (int i = 0; i < 12; ++i) {
    // Text made as answers are: appended to, so that it takes more than its length.
    std::string body;
    while (body.size() < 3 * 1024 * 1024 + 1) body += std::string(4096, static_cast<char>('a' + i % 26));
    auto& ticket = tickets.open["t" + std::to_string(i)];
    tickets.keep_answer_locked(ticket, shell::transport::Answer{200, std::move(body)});
    EXPECT_LE(memory_held(tickets), limits.answers_held_bytes) << "after " << i + 1 << " answers";
  }
  EXPECT_EQ(tickets.open.at("t11").result->status, 200);
  EXPECT_EQ(tickets.open.at("t0").result->status, 422);
}
