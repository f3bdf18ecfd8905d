// Tests that every change of sign-in acts only on the session it began under: a token refresh,
// a sign-out or a sign-in that waited on a slow cloud, and the answers of a session that ended
// meanwhile. The engine is served on the real socket to two editors and to the page's commands.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/app_handle.hpp"
#include "bridge/forwarders.hpp"
#include "commands/table.hpp"
#include "kit/command_table.hpp"
#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_http.hpp"
#include "kit/gate.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/state.hpp"
#include "tovik/socket_peer.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::state::QuorrelState;

constexpr const char* kOrigin = "github.com:team/app";
constexpr const char* kEndedAnswer =
    "The signed-in user changed while this request was under way; its answer was dropped";

// What the fake cloud answers to the `n`th sign-in of `id`: tokens of their own each time.
json sign_in_reply(const std::string& id, int n) {
  const std::string suffix = id + "-" + std::to_string(n);
  json reply = cloud_test::auth_reply("access-" + suffix, "refresh-" + suffix, std::chrono::hours(1), id + "@example.com");
  reply["user"]["_id"] = id;
  return reply;
}

// The value at `pointer`, null when there is none.
json pick(const json& value, const std::string& pointer) {
  const json::json_pointer at(pointer);
  return value.contains(at) ? value.at(at) : json();
}

// One engine in a home of its own, its cloud a fake whose answers wait at gates the test
// opens. Ana is signed in (saved, with a model key) when it starts.
struct World {
  World() {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    cloud.on("POST", "/v2/auth/login", [this](const kit::Request& r) {
      const std::string email = r.json().value("email", "");
      const std::string id = email.substr(0, email.find('@'));
      int n = 0;
      bool held = false;
      {
        std::lock_guard lock(mu);
        n = ++logins;
        held = held_logins.count(id) > 0;
      }
      if (held) login_gate.wait();
      return kit::Reply::json(200, sign_in_reply(id, n));
    });
    cloud.on("POST", "/v2/auth/refresh-tokens", [this](const kit::Request&) {
      refresh_gate.wait();
      std::lock_guard lock(mu);
      return refresh_answer;
    });
    cloud.on("POST", "/v2/auth/logout", [this](const kit::Request&) {
      logout_gate.wait();
      return kit::Reply::json(200, json::object());
    });
    // Ana's first access token has expired at the cloud: a call made with it is refused.
    cloud.on("GET", "/v2/whoami", [](const kit::Request& r) {
      if (r.header("Authorization") == "Bearer access-ana-0") return kit::Reply{401, "expired"};
      return kit::Reply::json(200, {{"ok", true}});
    });
    cloud.on_prefix("GET", "/v2/intents", [this](const kit::Request& r) {
      if (r.header("Authorization") == "Bearer access-ana-0" && r.param("origin").find("expired") != std::string::npos) {
        return kit::Reply{401, "expired"};
      }
      ++intent_lists;
      intents_gate.wait();
      return kit::Reply::json(200, {{"intents", json::array({{{"id", "ana-intent"}}})}});
    });

    auto created = QuorrelState::create();
    EXPECT_TRUE(created.ok()) << created.error().chain();
    if (!created.ok()) return;
    state = std::move(created).value();
    auto ana = quorrel::services::api::AuthResponse::from_json(sign_in_reply("ana", 0));
    EXPECT_TRUE(ana.ok());
    state->api->set_auth(*ana);
    EXPECT_TRUE(state->api->save_auth().ok());
    EXPECT_TRUE(state->api->save_anthropic_api_key("sk-ana").ok());

    bridge.start(state);
    bridge::AppHandle app;
    app.emit = [events = bridge.events](const std::string& name, const json& payload) {
      std::lock_guard lock(events->mu);
      events->list.emplace_back(name, payload);
    };
    page.app = app;
    // The forwarder's handle carries a mark that goes with its job.
    auto mark = std::make_shared<int>(0);
    forwarder_job = mark;
    bridge::AppHandle forwarded = app;
    forwarded.emit = [emit = app.emit, mark](const std::string& name, const json& payload) { emit(name, payload); };
    EXPECT_TRUE(bridge::forwarders::start_auth_event_listener(forwarded, bridge.pm).ok());
  }

  ~World() {
    for (kit::Gate* gate : {&login_gate, &refresh_gate, &logout_gate, &intents_gate}) gate->open();
    bridge.stop();
    // The auth forwarder ends once the engine has gone. It may still be handling a sign-out the
    // test caused, and logging then while the process ends crashes it.
    state.reset();
    EXPECT_TRUE(kit::eventually([&] { return forwarder_job.expired(); })) << "the auth forwarder outlived the engine";
  }

  // A request of `peer`, and the reply to it; broadcasts that come first are passed over.
  json ask(socket_test::Peer& peer, const std::string& quv, const std::string& domain, const std::string& action,
           const json& data = json::object()) {
    const std::string id = send(peer, quv, domain, action, data);
    return reply_to(peer, id);
  }
  std::string send(socket_test::Peer& peer, const std::string& quv, const std::string& domain,
                   const std::string& action, const json& data = json::object()) {
    const std::string id = action + "-" + std::to_string(++asked);
    peer.send_json({{"domain", domain}, {"action", action}, {"quv", quv}, {"_msgId", id}, {"data", data}});
    return id;
  }
  static json reply_to(socket_test::Peer& peer, const std::string& id) {
    for (;;) {
      json line = peer.read_json();
      if (line.is_null() || line.value("_msgId", json()) == id) return line;
    }
  }

  // A front-end command through the command table: its answer, or its rejection as text.
  std::future<json> command(const std::string& name, const json& args = json::object()) {
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    shell::Responder responder = kit::responder_of([promise](const json& v) { promise->set_value(v); },
                                         [promise](const std::string& e) { promise->set_value(json(e)); });
    EXPECT_TRUE(kit::call_command(name, args, page, responder)) << name;
    return future;
  }

  json login_data(const std::string& id) {
    return {{"email", id + "@example.com"}, {"password", "pw"}};
  }

  json stored() const {
    return state->storage->read([](const json& root) { return root; });
  }
  // One value of the store, null when it is not there.
  json saved(const std::string& pointer) const { return pick(stored(), pointer); }

  std::size_t events_carrying(const std::string& text) {
    std::lock_guard lock(bridge.events->mu);
    std::size_t n = 0;
    for (const auto& [name, payload] : bridge.events->list) n += payload.dump().find(text) != std::string::npos;
    return n;
  }

  // Who is signed in, with which access token and which model key, as this engine holds it,
  // as its store holds it, and as an engine started afresh on the same data folder finds it.
  void expect_signed_in(const std::string& id, const std::string& access, const std::string& key) {
    const json info = ask(*bridge.b, bridge.qb, "auth", "info");
    EXPECT_EQ(pick(info, "/data/authenticated"), true);
    EXPECT_EQ(pick(info, "/data/user/_id"), id);
    EXPECT_EQ(pick(info, "/data/tokens/access/token"), access);
    EXPECT_EQ(saved("/auth/user/_id"), id) << "saved sign-in";
    EXPECT_EQ(saved("/auth/tokens/access/token"), access) << "saved sign-in";
    EXPECT_EQ(state->api->get_anthropic_api_key().value_or("none"), key);

    // The next call of this sign-in carries its own token.
    const auto sent_before = cloud.requests_for("GET", "/v2/whoami").size();
    EXPECT_TRUE(state->api->make_authenticated_request("GET", "/whoami").ok());
    const auto sent = cloud.requests_for("GET", "/v2/whoami");
    EXPECT_EQ(sent.size() > sent_before ? sent[sent_before].header("Authorization") : "nothing sent", "Bearer " + access);

    auto restarted = QuorrelState::create();
    ASSERT_TRUE(restarted.ok()) << restarted.error().chain();
    const auto& again = (*restarted)->api;
    EXPECT_EQ(again->get_user().has_value() ? again->get_user()->id : "nobody", id) << "after a restart";
    EXPECT_EQ(again->get_tokens().has_value() ? again->get_tokens()->access.token : "none", access) << "after a restart";
    EXPECT_EQ(again->get_anthropic_api_key().value_or("none"), key) << "after a restart";
  }

  kit::TempHome home;
  kit::Gate login_gate{true};
  kit::Gate refresh_gate{true};
  kit::Gate logout_gate{true};
  kit::Gate intents_gate{true};
  std::mutex mu;
  std::set<std::string> held_logins;
  kit::Reply refresh_answer{503, "unset"};
  int logins = 0;
  std::atomic<int> intent_lists{0};
  int asked = 0;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  std::shared_ptr<QuorrelState> state;
  std::weak_ptr<int> forwarder_job;
  engine_socket::Bridge bridge;
  commands::table::CommandContext page{bridge.pm, {}, {}};
};

// Ana's refresh waits on the cloud while the next user (or Ana herself, with new tokens) signs
// in from an editor and saves a model key; or the next sign-in waits while the refresh is
// answered. Whatever the refresh answers, the next sign-in stands, here and after a restart.
TEST(SignInSteps, ARefreshOfTheLastSignInNeverTouchesTheNextOne) {
  struct Case {
    std::string next;
    bool granted;
    bool refresh_waits;  // else the next sign-in waits
  };
  std::vector<Case> cases;
  for (const char* next : {"bo", "ana"}) {
    for (bool granted : {false, true}) {
      for (bool refresh_waits : {true, false}) cases.push_back({next, granted, refresh_waits});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next + (c.granted ? ", refresh granted" : ", refresh refused") +
                 (c.refresh_waits ? ", the refresh waits" : ", the sign-in waits"));
    World w;
    ASSERT_TRUE(w.state);
    w.refresh_answer = c.granted ? kit::Reply::json(200, cloud_test::auth_reply("access-ana-refreshed", "refresh-ana-refreshed"))
                                 : kit::Reply{401, "revoked"};
    auto& a = *w.bridge.a;
    const std::string& qa = w.bridge.qa;
    // Ana's work, on a thread of its own: its call is refused and its token refreshed.
    auto anas_call = [&] { return std::async(std::launch::async, [&] { return w.state->api->make_authenticated_request("GET", "/whoami"); }); };

    if (c.refresh_waits) {
      w.refresh_gate.close();
      auto call = anas_call();
      ASSERT_TRUE(w.refresh_gate.await_reached());
      EXPECT_EQ(w.ask(a, qa, "auth", "login", w.login_data(c.next))["data"]["success"], true);
      w.refresh_gate.open();
      (void)call.get();
    } else {
      {
        std::lock_guard lock(w.mu);
        w.held_logins.insert(c.next);
      }
      w.login_gate.close();
      const std::string login = w.send(a, qa, "auth", "login", w.login_data(c.next));
      ASSERT_TRUE(w.login_gate.await_reached());
      (void)anas_call().get();
      w.login_gate.open();
      EXPECT_EQ(World::reply_to(a, login)["data"]["success"], true);
    }
    EXPECT_EQ(w.ask(a, qa, "user", "set-api-key", {{"apiKey", "sk-" + c.next + "-new"}})["data"]["success"], true);
    // A forced sign-out announced on the way is either ended by the sign-in or finds it ended.
    ASSERT_TRUE(kit::eventually([&] { return !w.state->api->forced_sign_out_pending(); }));

    w.expect_signed_in(c.next, "access-" + c.next + "-1", "sk-" + c.next + "-new");
  }
}

// Ana's refresh is refused while an editor's sign-in is half done: after it has read who is
// signed in and before it holds the new sign-in, or while it ends Ana's session for the next
// user. The new sign-in stands, here and after a restart.
TEST(SignInSteps, ARefusalLandingInsideASignInLeavesItStanding) {
  struct Case {
    std::string next;
    int pause;  // the pause inside the sign-in where the refusal lands, counted from 1
  };
  const std::vector<Case> cases = {{"ana", 1}, {"bo", 1}, {"bo", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next + ", refused at pause " + std::to_string(c.pause));
    World w;
    ASSERT_TRUE(w.state);
    w.refresh_answer = kit::Reply{401, "revoked"};
    w.refresh_gate.close();
    std::shared_future<void> anas_call =
        std::async(std::launch::async, [&] { (void)w.state->api->make_authenticated_request("GET", "/whoami"); });
    ASSERT_TRUE(w.refresh_gate.await_reached());
    auto pauses = std::make_shared<std::atomic<int>>(0);
    {
      // Set under the engine mutex, which the engine holds when it reads it.
      auto engine = w.bridge.pm->quorrel_state.lock();
      (*engine)->between_sign_in_steps = [&gate = w.refresh_gate, anas_call, pauses, at = c.pause] {
        if (++*pauses != at) return;
        gate.open();
        anas_call.wait();
      };
    }

    EXPECT_EQ(w.ask(*w.bridge.a, w.bridge.qa, "auth", "login", w.login_data(c.next))["data"]["success"], true);
    EXPECT_GE(pauses->load(), c.pause) << "the refusal never landed";
    EXPECT_EQ(w.ask(*w.bridge.a, w.bridge.qa, "user", "set-api-key", {{"apiKey", "sk-" + c.next + "-new"}})["data"]["success"], true);
    // A forced sign-out announced on the way is ended by the sign-in or finds it ended.
    ASSERT_TRUE(kit::eventually([&] { return !w.state->api->forced_sign_out_pending(); }));

    w.expect_signed_in(c.next, "access-" + c.next + "-1", "sk-" + c.next + "-new");
    (*w.bridge.pm->quorrel_state.lock())->between_sign_in_steps = nullptr;
  }
}

// The cloud is silent while it is told of a sign-out: the session has ended all the same, and
// a sign-in made meanwhile by another editor stays, whichever road signed out.
TEST(SignInSteps, ASignOutEndsTheSessionBeforeTheCloudIsToldAndLeavesTheNextSignInAlone) {
  for (const bool from_page : {true, false}) {
    SCOPED_TRACE(from_page ? "the page's sign-out" : "an editor's sign-out");
    World w;
    ASSERT_TRUE(w.state);
    auto& a = *w.bridge.a;
    auto& b = *w.bridge.b;
    w.logout_gate.close();
    std::future<json> page_answer;
    std::string editor_request;
    if (from_page) {
      page_answer = w.command("quorrel_logout");
    } else {
      editor_request = w.send(a, w.bridge.qa, "auth", "logout");
    }
    ASSERT_TRUE(w.logout_gate.await_reached());

    // The cloud has not answered yet.
    EXPECT_FALSE(w.state->api->is_authenticated());
    EXPECT_FALSE(w.stored().contains("auth"));
    EXPECT_EQ(w.ask(b, w.bridge.qb, "auth", "info")["data"]["authenticated"], false);
    EXPECT_EQ(w.ask(b, w.bridge.qb, "auth", "login", w.login_data("bo"))["data"]["success"], true);
    EXPECT_EQ(w.ask(b, w.bridge.qb, "user", "set-api-key", {{"apiKey", "sk-bo"}})["data"]["success"], true);

    w.logout_gate.open();
    const json answered = from_page ? page_answer.get() : World::reply_to(a, editor_request)["data"];
    EXPECT_EQ(answered["success"], true);
    EXPECT_FALSE(answered.contains("cloudNotified")) << answered.dump();

    w.expect_signed_in("bo", "access-bo-1", "sk-bo");
  }
}

// A cloud that never answers the sign-out is waited for a bounded time only: the answer says
// it was not told, and nobody is signed in here meanwhile or after.
TEST(SignInSteps, ASignOutTheCloudNeverAnswersIsAnsweredAsNotTold) {
  World w;
  ASSERT_TRUE(w.state);
  w.logout_gate.close();
  auto page_answer = w.command("quorrel_logout");
  ASSERT_TRUE(w.logout_gate.await_reached());
  EXPECT_FALSE(w.state->api->is_authenticated());
  const json answered = page_answer.get();
  EXPECT_EQ(pick(answered, "/success"), true) << answered.dump();
  EXPECT_EQ(pick(answered, "/cloudNotified"), false) << answered.dump();
  EXPECT_TRUE(pick(answered, "/cloudError").is_string()) << answered.dump();
  EXPECT_FALSE(w.state->api->is_authenticated());
  EXPECT_FALSE(w.stored().contains("auth"));
}

// The page signs Ana in again while the cloud is slow; an editor signs Bo in and saves Bo's key
// meanwhile. Ana's sign-in replaces Bo's when it lands: Bo's key is not Ana's.
TEST(SignInSteps, ASignInDecidesWhatItReplacesWhenItLands) {
  World w;
  ASSERT_TRUE(w.state);
  auto& b = *w.bridge.b;
  {
    std::lock_guard lock(w.mu);
    w.held_logins.insert("ana");
  }
  w.login_gate.close();
  auto page_answer = w.command("quorrel_login", w.login_data("ana"));
  ASSERT_TRUE(w.login_gate.await_reached());
  EXPECT_EQ(w.ask(b, w.bridge.qb, "auth", "login", w.login_data("bo"))["data"]["success"], true);
  EXPECT_EQ(w.ask(b, w.bridge.qb, "user", "set-api-key", {{"apiKey", "sk-bo"}})["data"]["success"], true);
  w.login_gate.open();
  const json answered = page_answer.get();
  ASSERT_TRUE(answered.is_object()) << answered.dump();
  EXPECT_EQ(answered["user"]["_id"], "ana");

  EXPECT_EQ(w.state->api->get_user().has_value() ? w.state->api->get_user()->id : "nobody", "ana");
  EXPECT_FALSE(w.state->api->get_anthropic_api_key().has_value()) << "Bo's key passed to Ana";
  EXPECT_EQ(w.saved("/auth/user/_id"), "ana");
}

// Ana's requests wait on the cloud while she signs out and Bo signs in: neither the editor
// nor the page gets what the cloud answered for Ana, and the page's event stream carries
// none of it.
TEST(SignInSteps, AnAnswerForASessionThatEndedReachesNoOne) {
  World w;
  ASSERT_TRUE(w.state);
  auto& a = *w.bridge.a;
  auto& b = *w.bridge.b;
  w.intents_gate.close();
  const json list = {{"repoOrigin", kOrigin}};
  const std::string editor_request = w.send(a, w.bridge.qa, "intent", "list", list);
  const json page_message = {{"domain", "intent"}, {"action", "list"}, {"quv", "0"}, {"_msgId", "page-1"}, {"data", list}};
  auto page_answer = std::async(std::launch::async, [&] { return w.command("send_message", {{"message", page_message.dump()}}).get(); });
  ASSERT_TRUE(kit::eventually([&] { return w.intent_lists.load() == 2; }));

  EXPECT_EQ(w.ask(b, w.bridge.qb, "auth", "logout")["data"]["success"], true);
  EXPECT_EQ(w.ask(b, w.bridge.qb, "auth", "login", w.login_data("bo"))["data"]["success"], true);
  w.intents_gate.open();

  const json editor_reply = World::reply_to(a, editor_request);
  EXPECT_EQ(editor_reply.value("err", ""), kEndedAnswer) << editor_reply.dump();
  EXPECT_EQ(page_answer.get(), json(kEndedAnswer));
  EXPECT_EQ(w.events_carrying("ana-intent"), 0u);
}

// A request whose own refresh the cloud refuses ends the session itself: its answer says why,
// and the page learns from it that the sign-in has expired.
TEST(SignInSteps, ARequestWhoseOwnRefreshIsRefusedAnswersWithTheReason) {
  World w;
  ASSERT_TRUE(w.state);
  w.refresh_answer = kit::Reply{401, "revoked"};
  const json reply = w.ask(*w.bridge.a, w.bridge.qa, "intent", "list", {{"repoOrigin", "github.com:team/expired"}});
  EXPECT_EQ(pick(reply, "/data/success"), false) << reply.dump();
  EXPECT_NE(pick(reply, "/data/error").dump().find("AUTH_EXPIRED"), std::string::npos) << reply.dump();
  EXPECT_FALSE(w.state->api->is_authenticated());
}

}  // namespace
