// Tests of deliveries to editors and extensions: targets, fan-out, request streams, missing parts.
#include "bridge/delivery.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/enrich.hpp"
#include "bridge/socket_bridge.hpp"
#include "bridge/stream_buffer.hpp"
#include "extension/stream_manager.hpp"
#include "support/json.hpp"
#include "tovik/socket_peer.hpp"

namespace {

using namespace std::chrono_literals;
using bridge_test::SocketBridge;
using nlohmann::json;
using socket_test::Peer;

// ---- Deliveries of the front end's messages ------------------------------------------------

TEST_F(SocketBridge, EditorDeliveryFollowsTargetsOrQuv) {
  Peer a(socket_path());
  const std::string qa = a.handshake("vscode");
  Peer b(socket_path());
  const std::string qb = b.handshake("vscode");
  Peer c(socket_path());
  const std::string qc = c.handshake("zed");

  struct Case {
    json message;
    std::vector<Peer*> receivers;
  };
  // With no targets, `quv` decides: "0" or no `quv` reaches nobody, "*" reaches every editor, and
  // an id reaches that editor alone. In the last case targets overrides the "0": qa and qc get a
  // copy, while the number 7 and the unknown id "gone-1" are passed over and the delivery still
  // returns ok.
  const std::vector<Case> cases = {
      {{{"quv", "0"}, {"n", 1}}, {}},
      {{{"n", 2}}, {}},
      {{{"quv", "*"}, {"n", 3}}, {&a, &b, &c}},
      {{{"quv", qb}, {"n", 4}}, {&b}},
      {{{"quv", "0"}, {"targets", {qa, 7, qc, "gone-1"}}, {"n", 5}}, {&a, &c}},
  };
  const std::map<Peer*, std::string> id_of = {{&a, qa}, {&b, qb}, {&c, qc}};
  for (const auto& cs : cases) {
    ASSERT_TRUE(bridge::delivery::route_to_tovik_clients(cs.message, *pm).ok()) << cs.message;
    for (Peer* p : {&a, &b, &c}) {
      const bool expected = std::find(cs.receivers.begin(), cs.receivers.end(), p) != cs.receivers.end();
      if (expected) {
        const json got = p->read_json();
        EXPECT_EQ(got["n"], cs.message["n"]);
        EXPECT_EQ(got["quv"], id_of.at(p));
      } else {
        EXPECT_TRUE(p->silent_for(50ms)) << cs.message;
      }
    }
  }
}

// What each editor reads until it falls silent.
std::map<std::string, std::vector<std::string>> editor_lines_read(const std::map<std::string, Peer*>& peers) {
  // An editor without lines gets no entry, since `got[id]` is first touched when a line arrives.
  // Two results are therefore equal only if the same editors read the same lines in the same
  // order.
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [id, peer] : peers) {
    while (auto line = peer->read_line(50ms)) got[id].push_back(*line);
  }
  return got;
}

// Deliveries name their editor directly. Before, each text was written, read back and its
// `quv` looked up; that way stays the reference: same editors, same bytes.
TEST_F(SocketBridge, EditorDeliveryWritesWhatReadingTheTextBackWouldHaveRouted) {
  Peer a(socket_path());
  const std::string qa = a.handshake("vscode");
  Peer b(socket_path());
  const std::string qb = b.handshake("zed");
  const std::map<std::string, Peer*> peers = {{qa, &a}, {qb, &b}};

  // The former way: the message's targets or quv, each copy written and routed by what its
  // text says.
  auto by_text = [&](const json& message) {
    // A targets list with no string in it counts as absent and falls back to `quv`; a `quv` that
    // is missing or not a string becomes empty and addresses nobody.
    std::vector<std::string> targets;
    if (const json* t = support::json::member(message, "targets"); t != nullptr && t->is_array())
      for (const auto& e : *t)
        if (e.is_string()) targets.push_back(e.get<std::string>());
    if (targets.empty()) {
      const std::string quv = support::json::text_member(message, "quv").value_or("");
      if (quv == "*") targets = server->get_all_client_ids();
      else if (!quv.empty() && quv != "0") targets.push_back(quv);
    }
    for (const auto& target : targets) {
      json copy = message;
      if (copy.is_object()) copy["quv"] = target;
      (void)server->route_to_tovik(copy.dump());
    }
  };

  struct Case {
    const char* name;
    json message;
    std::size_t lines;  // lines all editors read together
  };
  // Several cases put an editor's id where a search of the text could take it for the address.
  // "quv with escapes" holds qa followed by a quote and a backslash: no editor has that id, but a
  // comparison of the beginning alone would deliver it to qa.
  const std::vector<Case> cases = {
      {"quv present", {{"quv", qa}, {"n", 1}}, 1},
      {"every editor", {{"quv", "*"}, {"n", 2}}, 2},
      {"quv absent", {{"n", 3}}, 0},
      {"quv not a string", {{"quv", 7}, {"n", 4}}, 0},
      {"quv only nested", {{"data", {{"quv", qa}}}, {"n", 5}}, 0},
      {"nested quv beside the real one", {{"quv", qb}, {"data", {{"quv", qa}, {"list", {{{"quv", qa}}}}}}}, 1},
      {"quoted quv in a text", {{"quv", qa}, {"data", "\"quv\":\"" + qb + "\",\\\"\u00e9\n"}}, 1},
      {"quv with escapes", {{"quv", qa + "\"\\"}, {"n", 6}}, 0},
      {"targets", {{"quv", "0"}, {"targets", {qb, 1, qa}}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference way runs and is drained first, so lines of the two ways cannot mix. The count
    // at the end is needed as well: equal results alone would also pass if neither way delivered.
    by_text(c.message);
    const auto before = editor_lines_read(peers);
    ASSERT_TRUE(bridge::delivery::route_to_tovik_clients(c.message, *pm).ok());
    const auto now = editor_lines_read(peers);
    EXPECT_EQ(now, before);
    std::size_t n = 0;
    for (const auto& [id, lines] : now) n += lines.size();
    EXPECT_EQ(n, c.lines);
  }
}

TEST_F(SocketBridge, FanOutTracksRequestsAndReachesEverySubscriber) {
  Peer e1(socket_path());
  e1.extension_handshake("one", {"d"});
  Peer e2(socket_path());
  e2.extension_handshake("two", {"d"});
  {
    // The router is told of both extensions separately from their socket handshakes. The inner
    // block gives the lock back before the delivery, which needs the router too.
    auto router = pm->router.lock();
    router->value().register_extension({"one", {"d"}, nullptr});
    router->value().register_extension({"two", {"d"}, nullptr});
  }
  ASSERT_TRUE(bridge::delivery::send_message_to_extensions_only(R"({"domain":"d","flow":"req","_msgId":"r1","data":{}})", *pm).ok());
  for (Peer* p : {&e1, &e2}) EXPECT_EQ(p->read_json()["data"], (json{{"lang", "en"}}));
  {
    // One message to two extensions leaves one pending entry, keyed by `_msgId`, and it names the
    // extension registered last.
    auto tracker = pm->request_tracker.lock();
    ASSERT_EQ(tracker->pending().size(), 1u);
    EXPECT_EQ(tracker->pending().at("r1").extension_id, "two");
  }
  // Tracking takes flow "req" and a string `_msgId`. A response, a request without an id and one
  // with the number 3 are still delivered, so both peers have to read them, but the pending count
  // stays at one.
  for (const char* untracked : {R"({"domain":"d","flow":"res","_msgId":"r2"})", R"({"domain":"d","flow":"req"})",
                                R"({"domain":"d","flow":"req","_msgId":3})"}) {
    ASSERT_TRUE(bridge::delivery::send_message_to_extensions_only(untracked, *pm).ok());
    e1.read_line();
    e2.read_line();
  }
  EXPECT_EQ(pm->request_tracker.lock()->pending().size(), 1u);

  // An undeliverable request must leave no pending entry, as no extension has it to answer.
  auto none = bridge::delivery::send_message_to_extensions_only(R"({"domain":"nobody","flow":"req","_msgId":"r9"})", *pm);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "No extensions subscribe to domain 'nobody'");
  EXPECT_EQ(pm->request_tracker.lock()->pending().count("r9"), 0u);
  EXPECT_EQ(bridge::delivery::send_message_to_extensions_only("nope", *pm).error().message().rfind("Failed to parse message JSON: ", 0), 0u);
}

// A message whose enriched text is exactly n bytes (it already carries `lang`).
std::string message_of_size(std::size_t n, const std::string& domain) {
  json m = {{"domain", domain}, {"_msgId", "big"}, {"data", {{"lang", "en"}, {"pad", ""}}}};
  // `base` is the size with an empty pad, and each q adds one byte because JSON does not escape
  // it. For domain "far" it is 61, so n = 65535 takes 65474 of them. n must be at least `base`:
  // the subtraction is unsigned and would wrap to a huge length.
  const std::size_t base = m.dump().size();
  m["data"]["pad"] = std::string(n - base, 'q');
  return m.dump();
}

TEST_F(SocketBridge, LargeMessagesGoThroughTheRequestStream) {
  const auto streams = support::paths::velk_base_dir() / "streams";
  {
    auto made = extension::stream_manager::ExtensionStreamManager::create(streams, 1048576, 30000);
    ASSERT_TRUE(made.ok());
    *pm->stream_manager.lock() = *made;
  }
  // "far" is known to the router but has no socket connection, so a direct write finds no taker
  // while the stream path can still accept the message.
  pm->router.lock()->value().register_extension({"far", {"far"}, nullptr});

  // At the threshold the message is written directly; nobody takes it, and no stream is made.
  auto direct = bridge::delivery::send_message_to_extensions_only(message_of_size(65535, "far"), *pm);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "No extensions subscribe to domain 'far'");
  EXPECT_FALSE(std::filesystem::exists(streams / "far"));

  const std::string big = message_of_size(65536, "far");
  ASSERT_TRUE(bridge::delivery::send_message_to_extensions_only(big, *pm).ok());
  // Opens the file the delivery wrote, with the same two numbers the manager was given. The text
  // comes back byte for byte because `big` already has `lang` and its keys are sorted.
  auto request = bridge::stream_buffer::CircularStreamBuffer::create(streams / "far" / "request.stream", 1048576, 30000);
  ASSERT_TRUE(request.ok());
  auto got = request->read();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((**got).dump(), big);

  // A socket extension that takes the message leaves the streams alone, whatever the size.
  Peer near(socket_path());
  near.extension_handshake("near", {"near"});
  ASSERT_TRUE(bridge::delivery::send_message_to_extensions_only(message_of_size(70000, "near"), *pm).ok());
  EXPECT_EQ(near.read_line(30s)->size(), 70000u);
  EXPECT_FALSE(std::filesystem::exists(streams / "near"));
}

TEST_F(SocketBridge, DeliveriesBeforeStartUpReportWhatIsMissing) {
  EXPECT_EQ(bridge::delivery::route_via_stream("x", "{}", *pm).error().message(), "Stream manager not initialized");
  // The stream manager is still missing here, yet the parse error is reported: the text is checked
  // first.
  EXPECT_EQ(bridge::delivery::route_via_stream("x", "{", *pm).error().message().rfind("Failed to parse message as JSON: ", 0), 0u);
  pm->router.lock()->reset();
  EXPECT_EQ(bridge::delivery::send_message_to_extensions_only(R"({"domain":"d"})", *pm).error().message(), "Router not initialized");
  pm->ipc_server.lock()->reset();
  // Without a server, delivery to editors returns ok, unlike delivery to extensions without a
  // router, which is an error.
  EXPECT_TRUE(bridge::delivery::route_to_tovik_clients(json{{"quv", "*"}}, *pm).ok());
}

}  // namespace
