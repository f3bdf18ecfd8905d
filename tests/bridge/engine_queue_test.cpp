// Tests of the engine request queue: one at a time, arrival order, every caller back, shutdown.
#include "bridge/engine_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "support/paths.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/router.hpp"
#include "bridge/send_message.hpp"
#include "kit/eventually.hpp"
#include "kit/gate.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/message.hpp"
#include "quorrel/state.hpp"
#include "support/turn.hpp"
#include "tovik/socket_peer.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::handlers::IpcMessage;
using quorrel::state::QuorrelState;
using socket_test::Peer;
using support::Result;

// What ran, in which order, and whether two ever ran at once.
struct Journal {
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};

  void enter(const std::string& who) {
    if (running.fetch_add(1) != 0) overlapped = true;
    std::lock_guard lock(mu);
    order.push_back(who);
  }
  void leave() { running.fetch_sub(1); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return order;
  }
};

TEST(EngineQueue, JobsRunOneAtATimeInArrivalOrderAndFailuresReachTheirCaller) {
  bridge::engine_queue::EngineQueue queue;
  Journal journal;
  kit::Gate gate;

  // The first job holds the line; each later one is queued only after the one before it.
  std::thread first([&] {
    queue.run([&] {
      journal.enter("first");
      gate.wait();
      journal.leave();
    });
  });
  gate.await_reached();

  constexpr int kWaiting = 12;
  std::vector<std::thread> callers;
  std::vector<std::string> failures(kWaiting);
  for (int i = 0; i < kWaiting; ++i) {
    callers.emplace_back([&, i] {
      try {
        queue.run([&] {
          journal.enter(std::to_string(i));
          journal.leave();
          if (i % 4 == 3) throw std::runtime_error("job " + std::to_string(i) + " failed");
        });
      } catch (const std::runtime_error& e) {
        failures[static_cast<std::size_t>(i)] = e.what();
      }
    });
    EXPECT_TRUE(kit::eventually([&] { return queue.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_EQ(journal.seen(), std::vector<std::string>{"first"});

  gate.open();
  first.join();
  for (auto& t : callers) t.join();

  std::vector<std::string> expected{"first"};
  for (int i = 0; i < kWaiting; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(journal.seen(), expected);
  EXPECT_FALSE(journal.overlapped.load());
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(failures[static_cast<std::size_t>(i)],
              i % 4 == 3 ? "job " + std::to_string(i) + " failed" : "");
  }
  EXPECT_EQ(queue.waiting(), 0u);

  // An idle line runs the job at once, failures included.
  EXPECT_THROW(queue.run([] { throw std::runtime_error("alone"); }), std::runtime_error);
  int ran = 0;
  queue.run([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

// Many callers at once, with now and then a long job, so that some callers find their turn
// while they still watch for it and others only after they went to sleep: every one comes back.
TEST(EngineQueue, EveryCallerReturnsWhetherItWaitedAwakeOrAsleep) {
  bridge::engine_queue::EngineQueue queue;
  constexpr int kCallers = 24;
  constexpr int kJobs = 150;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  int done = 0;  // only touched inside jobs
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int j = 0; j < kJobs; ++j) {
        queue.run([&] {
          if (running.fetch_add(1) != 0) overlapped = true;
          if ((c * kJobs + j) % 97 == 0) std::this_thread::sleep_for(2ms);
          ++done;
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(done, kCallers * kJobs);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(queue.waiting(), 0u);
}

// Jobs that leave the line and come back, among many callers at once: the turn is never lost
// (every caller returns) and never doubled (no two hold it at once), whoever was woken for it,
// took it on arrival or came back for it.
TEST(EngineQueue, JobsThatLeaveAndComeBackAmongManyCallersNeitherLoseNorShareTheTurn) {
  bridge::engine_queue::EngineQueue queue;
  constexpr int kCallers = 16;
  constexpr int kJobs = 120;
  std::atomic<int> holding{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> done{0};
  const auto take = [&] {
    if (holding.fetch_add(1) != 0) overlapped = true;
  };
  const auto drop = [&] { holding.fetch_sub(1); };
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int j = 0; j < kJobs; ++j) {
        queue.run([&] {
          take();
          std::this_thread::yield();
          if ((c + j) % 5 == 0) {
            drop();
            queue.leave();
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (j % 3)));
            queue.rejoin();
            take();
          }
          ++done;
          drop();
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), kCallers * kJobs);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(queue.waiting(), 0u);
}

// A job that waits on a peer leaves the line: later jobs run meanwhile, and it gets the turn
// back ahead of jobs that came after it. Whether it took an idle line at once or had to wait
// for its turn first, the line goes on without it.
TEST(EngineQueue, AJobThatLeavesTheLineLetsOthersRunAndComesBackAheadOfLaterOnes) {
  for (const bool queued_first : {false, true}) {
    SCOPED_TRACE(queued_first ? "waited for its turn" : "took an idle line");
    bridge::engine_queue::EngineQueue queue;
    Journal journal;
    kit::Gate before;  // holds the line ahead of the job that leaves
    kit::Gate peer;    // what the leaving job waits on
    kit::Gate again;   // holds the line while the leaving job wants it back

    std::thread first;
    if (queued_first) {
      first = std::thread([&] { queue.run([&] { before.wait(); }); });
      before.await_reached();
    } else {
      before.open();
    }
    std::thread leaving([&] {
      queue.run([&] {
        journal.enter("leaves");
        journal.leave();
        queue.leave();
        peer.wait();
        queue.rejoin();
        journal.enter("back");
        journal.leave();
      });
    });
    if (queued_first) {
      EXPECT_TRUE(kit::eventually([&] { return queue.waiting() == 1u; }));
      before.open();
    }
    peer.await_reached();

    // The line is free while the job waits on its peer.
    queue.run([&] {
      journal.enter("meanwhile");
      journal.leave();
    });
    std::thread holder([&] {
      queue.run([&] {
        journal.enter("holds");
        again.wait();
        journal.leave();
      });
    });
    again.await_reached();
    std::thread later([&] {
      queue.run([&] {
        journal.enter("later");
        journal.leave();
      });
    });
    EXPECT_TRUE(kit::eventually([&] { return queue.waiting() == 1u; }));
    peer.open();
    EXPECT_TRUE(kit::eventually([&] { return queue.waiting() == 2u; }));
    again.open();
    for (auto* t : {&first, &leaving, &holder, &later})
      if (t->joinable()) t->join();

    EXPECT_EQ(journal.seen(), (std::vector<std::string>{"leaves", "meanwhile", "holds", "back", "later"}));
    EXPECT_FALSE(journal.overlapped.load());
    EXPECT_EQ(queue.waiting(), 0u);
  }
}

// Engine requests from socket editors and from the front end, with a test domain that records
// them; "hold" keeps the engine busy until the gate opens, "away" waits on the gate as a wait
// on a peer does.
class EngineTurns : public kit::HomeTest {
 protected:
  std::shared_ptr<bridge::process_manager::ProcessManager> pm =
      std::make_shared<bridge::process_manager::ProcessManager>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<kit::Gate> gate = std::make_shared<kit::Gate>();
  std::shared_ptr<tovik::ipc_server::TovikIPCServer> server;
  bridge::AppHandle app;

  void SetUp() override {
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<QuorrelState> state = std::move(created).value();
    state->domains().add("code", [j = journal, g = gate](QuorrelState&,
                                                         const IpcMessage& m) -> Result<json> {
      const std::string who = m.data.value("who", "");
      j->enter(who);
      if (m.action == "hold") g->wait();
      if (m.action == "away") {
        j->leave();
        {
          support::turn::Away away;
          g->wait();
        }
        j->enter(who + " back");
      }
      j->leave();
      return json{{"who", who}};
    });
    *pm->quorrel_state.lock() = state;
    pm->router.lock()->emplace();
    auto made = tovik::ipc_server::TovikIPCServer::create(support::paths::ostrel_socket_path());
    ASSERT_TRUE(made.ok()) << made.error().message();
    server = *made;
    server->router_callback = bridge::router::create_router_callback(app, pm);
    *pm->ipc_server.lock() = server;
    socket_test::run_server(server);
  }

  void TearDown() override { pm->quorrel_state.lock()->reset(); }

  static json request(const std::string& action, const std::string& who, const std::string& quv) {
    return {{"domain", "code"},
            {"action", action},
            {"quv", quv},
            {"_msgId", who},
            {"data", {{"who", who}}}};
  }

  // An editor whose request is held by the gate, once the engine is busy with it.
  std::unique_ptr<Peer> hold_engine() {
    auto holder = std::make_unique<Peer>(support::paths::ostrel_socket_path());
    const std::string quv = holder->handshake("vscode");
    holder->send_json(request("hold", "holder", quv));
    gate->await_reached();
    return holder;
  }
};

TEST_F(EngineTurns, RequestsOfManyClientsRunOneAtATimeInArrivalOrder) {
  auto holder = hold_engine();

  // Editors and the front end, interleaved; each is sent once the one before it waits.
  constexpr int kClients = 10;
  std::vector<std::unique_ptr<Peer>> editors;
  std::vector<std::string> quvs;
  std::vector<std::future<Result<std::string>>> front_end;
  std::vector<std::string> expected{"holder"};
  for (int i = 0; i < kClients; ++i) {
    const std::string who = "client-" + std::to_string(i);
    if (i % 3 == 2) {
      front_end.push_back(std::async(std::launch::async, [this, who] {
        return bridge::send_message(request("record", who, "0").dump(), *pm, app);
      }));
    } else {
      editors.push_back(std::make_unique<Peer>(support::paths::ostrel_socket_path()));
      quvs.push_back(editors.back()->handshake("cursor"));
      editors.back()->send_json(request("record", who, quvs.back()));
    }
    expected.push_back(who);
    EXPECT_TRUE(kit::eventually(
        [&] { return pm->engine_requests.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_EQ(journal->seen(), std::vector<std::string>{"holder"});

  gate->open();
  EXPECT_EQ(holder->read_json()["data"]["who"], "holder");
  for (std::size_t i = 0; i < editors.size(); ++i) {
    const json reply = editors[i]->read_json();
    EXPECT_EQ(reply["quv"], quvs[i]);
    EXPECT_EQ(reply["data"]["who"], reply["_msgId"]);
  }
  for (auto& f : front_end) {
    auto reply = f.get();
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(json::parse(*reply)["quv"], "0");
  }
  EXPECT_EQ(journal->seen(), expected);
  EXPECT_FALSE(journal->overlapped.load());
}

// A request waiting on a peer does not hold the others, and still no two requests run their
// engine work at once: the waiting one goes on only once the turn is back.
TEST_F(EngineTurns, ARequestWaitingOnAPeerHoldsNoOtherAndNeverRunsBesideOne) {
  Peer waiting(support::paths::ostrel_socket_path());
  const std::string wq = waiting.handshake("vscode");
  waiting.send_json(request("away", "waits", wq));
  gate->await_reached();

  Peer other(support::paths::ostrel_socket_path());
  const std::string oq = other.handshake("cursor");
  for (const char* who : {"one", "two", "three"}) {
    other.send_json(request("record", who, oq));
    EXPECT_EQ(other.read_json()["data"]["who"], who);
  }
  EXPECT_TRUE(waiting.silent_for(50ms));

  gate->open();
  EXPECT_EQ(waiting.read_json()["data"]["who"], "waits");
  EXPECT_EQ(journal->seen(), (std::vector<std::string>{"waits", "one", "two", "three", "waits back"}));
  EXPECT_FALSE(journal->overlapped.load());
}

// A request whose editor closed its connection while it waited for its turn is dropped: it
// never runs, and the ones behind it do.
TEST_F(EngineTurns, AQueuedRequestOfAnEditorThatLeftNeverRuns) {
  auto holder = hold_engine();
  {
    Peer leaving(support::paths::ostrel_socket_path());
    const std::string quv = leaving.handshake("vscode");
    leaving.send_json(request("record", "left", quv));
    EXPECT_TRUE(kit::eventually([&] { return pm->engine_requests.waiting() == 1u; }));
  }
  Peer staying(support::paths::ostrel_socket_path());
  const std::string quv = staying.handshake("cursor");
  staying.send_json(request("record", "stayed", quv));
  EXPECT_TRUE(kit::eventually([&] { return pm->engine_requests.waiting() == 2u; }));

  gate->open();
  EXPECT_EQ(holder->read_json()["data"]["who"], "holder");
  EXPECT_EQ(staying.read_json()["data"]["who"], "stayed");
  EXPECT_EQ(journal->seen(), (std::vector<std::string>{"holder", "stayed"}));
}

TEST_F(EngineTurns, ShutdownWaitsForTheRequestInProgressAndRefusesNewOnes) {
  auto holder = hold_engine();

  testing::internal::CaptureStderr();
  EXPECT_FALSE(app::lifecycle::shutdown_with_timeout(*pm, 100ms));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: Could not acquire quorrel_state lock within timeout, forcing shutdown\n");

  Peer late(support::paths::ostrel_socket_path());
  const std::string quv = late.handshake("cursor");
  late.send_json(request("record", "late", quv));
  EXPECT_EQ(late.read_json()["data"]["error"], "Routing failed: Shutdown in progress");

  gate->open();
  EXPECT_EQ(holder->read_json()["data"]["who"], "holder");
  EXPECT_TRUE(app::lifecycle::shutdown_with_timeout(*pm, 10s));
  EXPECT_EQ(journal->seen(), std::vector<std::string>{"holder"});
}

}  // namespace
