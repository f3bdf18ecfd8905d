// Tests of extension connections: registration, duplicates, delivery by id, broadcasts, requests.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/gate.hpp"
#include "tovik/ipc_server.hpp"
#include "tovik/socket_peer.hpp"
#include "tovik/socket_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using socket_test::eventually;
using socket_test::Peer;
using socket_test::SocketServer;
using tovik::ipc_server::TovikIPCServer;

// The number at the end of a connection id comes from a counter that different extensions share
// and that does not restart when one leaves: A gets 1, B gets 2, and A on its return gets 3.
TEST_F(SocketServer, ExtensionIdsShareOneCounterAndRegisterTheirDomains) {
  start();
  auto a = std::make_unique<Peer>(socket_path());
  // The domain list mixes text with 5 and null. The handshake still succeeds, and "y", which
  // stands after the 5, is registered too: entries that are not text are passed over and do not
  // end the list.
  a->send_json({{"action", "handshake"},
                {"data",
                 {{"clientType", "extension"},
                  {"extensionId", "A"},
                  {"domains", {"x", 5, "y", nullptr}}}},
                {"domain", "system"}});
  // Compared as raw text, so a changed key order or an extra field in the reply fails here as
  // well.
  EXPECT_EQ(*a->read_line(),
            R"({"action":"handshake","data":{"extensionId":"A","quv":"extension-A-1"},"domain":"system"})");
  Peer b(socket_path());
  EXPECT_EQ(b.extension_handshake("B", {"y"}), "extension-B-2");

  EXPECT_EQ(server->get_extension_ids_for_domain("x"), std::vector<std::string>{"A"});
  // Vector equality also checks the order: A, which registered first, comes before B.
  EXPECT_EQ(server->get_extension_ids_for_domain("y"), (std::vector<std::string>{"A", "B"}));
  // "*" is looked up like an ordinary name here; it does not stand for all domains.
  EXPECT_TRUE(server->get_extension_ids_for_domain("*").empty());
  EXPECT_TRUE(rec->has("register A"));
  EXPECT_TRUE(server->get_all_client_ids().empty());  // extensions are not editors

  a.reset();
  // The server notices the close in its own time, hence the wait. The two checks below do not
  // wait, so the domains must already be gone once "unregister A" is recorded.
  ASSERT_TRUE(eventually([&] { return rec->has("unregister A"); }));
  EXPECT_TRUE(server->get_extension_ids_for_domain("x").empty());
  EXPECT_EQ(server->get_extension_ids_for_domain("y"), std::vector<std::string>{"B"});

  Peer again(socket_path());
  EXPECT_EQ(again.extension_handshake("A", {"x"}), "extension-A-3");
}

TEST_F(SocketServer, SecondLiveConnectionOfAnExtensionIsRefused) {
  start();
  auto first = std::make_unique<Peer>(socket_path());
  const std::string conn = first->extension_handshake("A", {"x"});
  ASSERT_EQ(conn, "extension-A-1");

  Peer second(socket_path());
  second.send_json({{"action", "handshake"},
                    {"data", {{"clientType", "extension"}, {"extensionId", "A"}, {"domains", {"x"}}}},
                    {"domain", "system"}});
  const json refusal = second.read_json();
  EXPECT_EQ(refusal["flow"], "err");
  EXPECT_EQ(refusal["data"]["error"], "Extension 'A' is already connected");
  EXPECT_TRUE(second.closed_without_reply());

  // The live registration is untouched: one subscription, one delivery, no unregistration.
  EXPECT_EQ(server->get_extension_ids_for_domain("x"), std::vector<std::string>{"A"});
  // One line arrives and then nothing for 100 ms: had the refused handshake added a second
  // subscription or target, a second copy could show up here.
  ASSERT_TRUE(server->route_to_extension("A", R"({"n":1})").ok());
  EXPECT_EQ(first->read_line(), R"({"n":1})");
  EXPECT_TRUE(first->silent_for(100ms));
  EXPECT_EQ(rec->count("register A"), 1u);
  // The refused connection has already ended, and its end must not unregister the A that the first
  // connection still holds.
  EXPECT_EQ(rec->count("unregister A"), 0u);

  first.reset();
  ASSERT_TRUE(eventually([&] { return rec->has("unregister A"); }));
  EXPECT_EQ(rec->count("unregister A"), 1u);
  EXPECT_TRUE(server->get_extension_ids_for_domain("x").empty());
}

// An extension that closes its connection and connects again at once may find its old
// connection not yet unregistered (its thread is still busy, here with a request). A held
// connection that its peer has closed does not count: the new one takes over, and the old
// one's late end removes neither the extension nor its domains.
TEST_F(SocketServer, AnExtensionReconnectingBeforeItsOldConnectionIsUnregisteredIsServed) {
  // Shared by the router callback and the guard below, so the gate lives until the last of them is
  // done with it.
  auto held = std::make_shared<kit::Gate>();
  start([held](const std::shared_ptr<TovikIPCServer>& s) {
    s->router_callback = [held](const std::string&, const std::string&, json&) -> support::Status {
      held->wait();
      return {};
    };
  });
  // A failed ASSERT returns from the test early. The guard opens the gate on that path too;
  // otherwise the connection's thread would stay in wait() while the fixture is taken down.
  struct OpenAtEnd {
    std::shared_ptr<kit::Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } open_at_end{held};
  auto first = std::make_unique<Peer>(socket_path());
  ASSERT_EQ(first->extension_handshake("A", {"x"}), "extension-A-1");
  first->send_json({{"flow", "req"}, {"domain", "x"}, {"action", "work"}, {"_msgId", 1}});
  // Closing before the callback is reached could let the old connection be unregistered first, and
  // the overlap this test is about would not occur.
  ASSERT_TRUE(held->await_reached());
  first.reset();  // closed while its request is still being routed

  Peer second(socket_path());
  EXPECT_EQ(second.extension_handshake("A", {"x"}), "extension-A-2");
  // Up to here the old connection's thread was held in the callback, so the handshake above was
  // served while the old connection had not finished.
  held->open();
  ASSERT_TRUE(server->route_to_extension("A", R"({"n":1})").ok());
  EXPECT_EQ(second.read_line(), R"({"n":1})");

  // The old connection's end came and went: A is still registered, once, under the new one.
  EXPECT_TRUE(eventually([&] { return server->route_to_extension_quv("extension-A-1", "x").ok() == false; }));
  // The wait above ends when the old connection id is no longer known. Counting earlier could give
  // zero merely because the old connection had not ended yet.
  EXPECT_EQ(rec->count("unregister A"), 0u);
  // Both handshakes are recorded as registrations, yet the domain lists A once.
  EXPECT_EQ(rec->count("register A"), 2u);
  EXPECT_EQ(server->get_extension_ids_for_domain("x"), std::vector<std::string>{"A"});
  ASSERT_TRUE(server->route_to_extension_quv("extension-A-2", R"({"n":2})").ok());
  EXPECT_EQ(second.read_line(), R"({"n":2})");
}

// A-B's connection id begins with "extension-A-": matched by that prefix, A's messages would
// reach A-B too.
TEST_F(SocketServer, DeliveryToAnExtensionMatchesItsExactId) {
  start();
  Peer a(socket_path());
  Peer ab(socket_path());
  const std::string a_conn = a.extension_handshake("A", {"d"});
  const std::string ab_conn = ab.extension_handshake("A-B", {"d"});

  // The payload is not JSON and arrives as it was given: delivery does not parse the line.
  ASSERT_TRUE(server->route_to_extension("A", "to-A").ok());
  EXPECT_EQ(a.read_line(), "to-A");
  EXPECT_TRUE(ab.silent_for(150ms));

  ASSERT_TRUE(server->route_to_extension_quv(ab_conn, "to-AB").ok());
  EXPECT_EQ(ab.read_line(), "to-AB");
  EXPECT_TRUE(a.silent_for(150ms));

  EXPECT_EQ(server->route_to_extension("C", "x").error().message(),
            "Extension 'C' not connected via socket");
  EXPECT_EQ(server->route_to_extension_quv("extension-C-9", "x").error().message(),
            "Extension quv 'extension-C-9' not connected via socket");
}

// "A-B"'s connection id begins with "extension-A-", yet it is no connection of "A": when A's
// own connection ends, A and its domains go.
TEST_F(SocketServer, AnExtensionWhoseIdPrefixesAnothersIsUnregisteredWhenItsOwnConnectionEnds) {
  start();
  auto a = std::make_unique<Peer>(socket_path());
  Peer ab(socket_path());
  a->extension_handshake("A", {"da"});
  ab.extension_handshake("A-B", {"db"});
  ASSERT_EQ(server->get_extension_ids_for_domain("da"), std::vector<std::string>{"A"});

  // A-B stays connected as "extension-A-B-2". A search for A's remaining connections by the prefix
  // "extension-A-" would find it and leave A registered.
  a.reset();
  ASSERT_TRUE(eventually([&] { return rec->has("unregister A"); }));
  EXPECT_TRUE(server->get_extension_ids_for_domain("da").empty());
  EXPECT_EQ(server->get_extension_ids_for_domain("db"), std::vector<std::string>{"A-B"});
  EXPECT_EQ(server->route_to_extension("A", "x").error().message(), "Extension 'A' not connected via socket");
}

TEST_F(SocketServer, ExtensionBroadcastReachesEveryEditorWithItsOwnId) {
  start();
  std::vector<std::unique_ptr<Peer>> editors;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    editors.push_back(std::make_unique<Peer>(socket_path()));
    ids.push_back(editors.back()->handshake("vscode"));
  }
  Peer ext(socket_path());
  ext.extension_handshake("notes", {"notes"});

  // The "*" in quv is replaced by the receiving editor's own id, while the output callback gets
  // the line as the extension sent it.
  const std::string object_line =
      R"({"flow":"brdc","domain":"notes","action":"changed","data":{"n":1},"quv":"*"})";
  ext.send_line(object_line);
  for (std::size_t i = 0; i < editors.size(); ++i) {
    const json got = editors[i]->read_json();
    EXPECT_EQ(got["quv"], ids[i]);
    EXPECT_EQ(got["data"], (json{{"n", 1}}));
  }
  ASSERT_TRUE(eventually([&] { return rec->has("output " + object_line); }));

}

TEST_F(SocketServer, ExtensionResponsesAreDeliveredByQuv) {
  start();
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  Peer ext(socket_path());
  ext.extension_handshake("notes", {"notes"});

  // The spaces after the commas are deliberate: a reply that was parsed and written out again
  // would lose them and fail the comparison.
  const std::string reply = R"({"flow":"res", "quv":")" + quv + R"(", "data":{"k":"v"}})";
  ext.send_line(reply);
  EXPECT_EQ(editor.read_line(), reply);  // byte for byte

  // With quv "0" the line goes to the output callback; the silence checked below shows that the
  // editor gets no copy.
  const std::string to_front = R"({"flow":"res","quv":"0","data":1})";
  ext.send_line(to_front);
  EXPECT_TRUE(eventually([&] { return rec->has("output " + to_front); }));

  // An id that is not connected, a missing quv and a missing flow: none of these lines brings an
  // answer to the extension or a line to the editor. Even a ping goes unanswered here, unlike one
  // from an editor.
  ext.send_line(R"({"flow":"res","quv":"gone-7"})");
  ext.send_line(R"({"flow":"res"})");
  ext.send_line(R"({"domain":"system","action":"ping"})");
  EXPECT_TRUE(editor.silent_for(200ms));
  EXPECT_TRUE(ext.silent_for(100ms));
}

TEST_F(SocketServer, ExtensionRequestsGoThroughTheRouter) {
  start_with_echo_router();
  Peer ext(socket_path());
  const std::string conn = ext.extension_handshake("tool", {"tool"});

  const std::string request = R"({"flow":"req","domain":"code","action":"go","quv":"0"})";
  ext.send_line(request);
  EXPECT_TRUE(eventually([&] { return rec->has("route code " + request); }));

  // Without a domain the error reply carries "", where an editor's carries "*". It also has flow
  // "err" and no quv, since it returns on the connection that sent the request.
  ext.send_line(R"({"flow":"req","action":"fail","_msgId":9})");
  const auto line = ext.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"_msgId":9,"action":"fail","data":{"error":"Routing failed: nobody serves it"},"domain":"","flow":"err"})");
}

}  // namespace
