// Tests of the GitHub sign-in and link commands against a fake cloud and browser.
#include "commands/github.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/process_manager.hpp"
#include "commands/table.hpp"
#include "kit/command_table.hpp"
#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/config.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/api/loopback_browser.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/state.hpp"
#include "support/text.hpp"

namespace {

using nlohmann::json;
using bridge::process_manager::ProcessManager;
using quorrel::state::QuorrelState;
using std::chrono::milliseconds;
namespace gh = commands::quorrel;

// Used by the one case whose browser never calls back, so the listener has to run into its
// deadline. At 300 ms that case costs little, while LONG_WAIT is only an upper bound for flows
// that end as soon as a callback or an error arrives.
constexpr milliseconds SHORT_WAIT{300};
constexpr std::chrono::seconds LONG_WAIT{30};

// Returns the percent-decoded value of one query parameter, or an empty string when the key is
// absent. The key is matched as plain text followed by "=", so it must not also be the tail of a
// parameter name that stands earlier in the address.
std::string query_value(const std::string& url, const std::string& key) {
  const auto at = url.find(key + "=");
  if (at == std::string::npos) return {};
  // For the last parameter find('&') gives npos, and the subtraction leaves a huge unsigned length
  // that substr cuts at the end of the string. No separate branch is needed for a value without a
  // following "&".
  const std::string raw = url.substr(at + key.size() + 1, url.find('&', at) - at - key.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // An escape needs two characters after the percent sign; a shorter tail is copied as it
    // stands. For "%3A" the pair "3A" is read as hex and gives ":", then i skips the two digits
    // and the loop's own step passes the rest.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

int port_of(const std::string& redirect_uri) {
  const auto colon = redirect_uri.rfind(':');
  return std::stoi(redirect_uri.substr(colon + 1));
}

// The user's browser: opened with GitHub's address, it reads redirect_uri and state from it
// and comes back to the loopback listener on a thread of its own.
class FakeBrowser {
 public:
  // Scripts what the browser sends back: one good callback, an unrelated request before the good
  // one, a callback with a wrong state, a refusal, or no request at all.
  enum class Act { callback, stray_then_callback, other_state, deny, nothing };

  explicit FakeBrowser(Act act = Act::callback) : act_(act) {}
  // Destroying a std::thread that is still joinable ends the process, so the destructor joins even
  // when a failed ASSERT leaves the test early.
  ~FakeBrowser() { join(); }

  // The returned function captures this, so the browser must outlive whatever holds the opener. It
  // builds the requests on the caller's thread and returns success at once, leaving the network
  // traffic to a thread; the command can then go on to wait for its callback.
  gh::BrowserOpener opener() {
    return [this](const std::string& url) -> support::Status {
      ++opened;
      const std::string redirect = query_value(url, "redirect_uri");
      const std::string state = query_value(url, "state");
      const int port = port_of(redirect);
      std::vector<std::string> requests;
      const std::string callback = "/callback?code=gh-code&state=";
      switch (act_) {
        case Act::callback: requests = {browser_test::get(callback + state)}; break;
        case Act::stray_then_callback:
          requests = {browser_test::get("/favicon.ico"), browser_test::get(callback + state)};
          break;
        case Act::other_state:  // differs in the first byte only
          // Swaps the first character for one that is sure to differ: a state starting with "0"
          // gets "1", any other start gets "0". Length and remainder stay equal, so a check that
          // looked only at those would wrongly pass.
          requests = {browser_test::get(callback + (state[0] == '0' ? "1" : "0") + state.substr(1))};
          break;
        case Act::deny: requests = {browser_test::get("/callback?error=access_denied&state=" + state)}; break;
        case Act::nothing: break;
      }
      // Port and requests are copied into the thread because the opener's locals are gone by the
      // time it runs. The requests go out one after another, which keeps pages_ in the order they
      // were sent.
      threads_.emplace_back([this, port, requests] {
        for (const auto& r : requests) {
          auto reply = browser_test::exchange(port, r);
          std::lock_guard lock(mu_);
          // A failed exchange is stored as an empty page, so the number of pages still equals the
          // number of requests made.
          pages_.push_back(reply.value_or(""));
        }
      });
      return {};
    };
  }

  // Joins first, so the copy holds the reply to every request. Call it after the command has
  // returned, since the opener appends to threads_ without taking the mutex.
  std::vector<std::string> pages() {
    join();
    std::lock_guard lock(mu_);
    return pages_;
  }
  // Clearing the list lets pages() and later the destructor both call this; joining the same
  // thread a second time would throw.
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Counts calls of the opener, not callbacks, so it also shows that a command gave up before
  // reaching the browser. It is atomic because the opener may run on a thread other than the
  // test's.
  std::atomic<int> opened{0};

 private:
  Act act_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> pages_;
};

// An engine aimed at a fake cloud, whose authorization start answers with a GitHub address
// that carries the redirect address and state it was given.
class GithubCommands : public kit::HomeTest {
 protected:
  // Builds the engine from an explicit configuration aimed at the fake cloud, then puts it into
  // the process manager, which is where the commands find it. The api and storage pointers are
  // kept aside so that tests can inspect effects without going through a command.
  void SetUp() override {
    auto config = quorrel::config::Config::make_default();
    config.api_url = cloud.url() + "/v2";
    auto created = QuorrelState::create(config);
    ASSERT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<QuorrelState> state = std::move(created).value();
    api = state->api;
    storage = state->storage;
    *pm->quorrel_state.lock() = state;
    for (const char* path : {"/v2/auth/github/start", "/v2/github/link/start"}) {
      // Echoes the redirect address and state of the request into the returned address, as the
      // browser has no other way to learn the listener's port and the expected state. The redirect
      // address is percent-encoded here and decoded again by query_value.
      cloud.on("POST", path, [](const kit::Request& r) {
        const json body = r.json();
        return kit::Reply::json(
            200, {{"url", "https://github.example/login/oauth/authorize?client_id=x&redirect_uri=" +
                              support::text::percent_encode_query_value(body.value("redirectUri", "")) +
                              "&state=" + body.value("state", "")}});
      });
    }
  }
  void TearDown() override { pm->quorrel_state.lock()->reset(); }

  void sign_in() { api->set_auth(cloud_test::auth_response("access-1", "refresh-1")); }

  // Gives the redirect address of the latest start request, or an empty string if none was sent.
  // Tests use it to learn the port the command listened on.
  std::string start_redirect(const std::string& path) const {
    auto sent = cloud.requests_for("POST", path);
    return sent.empty() ? std::string() : sent.back().json().value("redirectUri", "");
  }

  // A rejected command carries its JSON object as text in the error message, so it is parsed
  // before comparing; key order then no longer matters. An unexpected success is reported and
  // yields null, which avoids asking a good result for its error.
  static json rejection(const support::Result<json>& result) {
    EXPECT_FALSE(result.ok());
    return result.ok() ? json() : json::parse(result.error().message());
  }

  // Members are destroyed in reverse order, so the fake cloud, declared first, is still there
  // while the engine's services and the process manager go away.
  kit::FakeHttpServer cloud;
  std::shared_ptr<ProcessManager> pm = std::make_shared<ProcessManager>();
  std::shared_ptr<quorrel::services::api::ApiService> api;
  std::shared_ptr<quorrel::services::storage::StorageCache> storage;
};

TEST(ApiErrorJson, KeepsKeyOrderAndNullsWhatIsMissing) {
  // Covers the shapes of an error text: a JSON body with a message, a plain body, no status at
  // all, a JSON body without a message, and a byte that is not valid UTF-8. In the fourth the
  // whole body becomes the message while its reason is still picked out; in the last, 0xff turns
  // into U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {R"(API request failed (404): {"message":"Repo not found","reason":"no_repo"})",
       R"({"message":"Repo not found","reason":"no_repo","status":404})"},
      {"API request failed (409): already linked",
       R"({"message":"API request failed (409): already linked","reason":null,"status":409})"},
      {"Couldn't connect to server", R"({"message":"Couldn't connect to server","reason":null,"status":null})"},
      {R"(API request failed (500): {"error":"x","reason":"r"})",
       R"({"message":"{\"error\":\"x\",\"reason\":\"r\"}","reason":"r","status":500})"},
      {"API request failed (502): \xff", "{\"message\":\"API request failed (502): \xef\xbf\xbd\",\"reason\":null,\"status\":502}"},
  };
  for (const auto& [error, expected] : cases) {
    // Compares the serialized text rather than parsed JSON, because parsing would hide a change in
    // the order message, reason, status.
    EXPECT_EQ(gh::api_error_json(support::Error(error)), expected) << error;
  }
}

TEST_F(GithubCommands, SignInIsHeldSavedAndReturned) {
  cloud.on("POST", "/v2/auth/github",
           kit::Reply::json(200, cloud_test::auth_reply("gh-access", "gh-refresh", std::chrono::hours(1),
                                                        "bo@example.com")));
  // The stray /favicon.ico request comes in ahead of the callback. The listener must answer it
  // with a failure page and keep waiting instead of taking it for the end of the attempt.
  FakeBrowser browser(FakeBrowser::Act::stray_then_callback);
  auto result = gh::quorrel_github_login(*pm, browser.opener(), LONG_WAIT);
  ASSERT_TRUE(result.ok()) << result.error().message();

  EXPECT_EQ((*result)["success"], true);
  EXPECT_EQ((*result)["user"]["email"], "bo@example.com");
  // The tokens handed to the front end, those held in memory and the stored sign-in must agree, so
  // result, service and storage are checked separately.
  EXPECT_EQ((*result)["tokens"], api->get_tokens()->to_json());
  EXPECT_EQ(api->get_user()->email, "bo@example.com");
  const json stored = storage->read([](const json& root) { return root; });
  ASSERT_TRUE(stored.contains("auth"));
  EXPECT_EQ(stored["auth"]["user"]["email"], "bo@example.com");
  EXPECT_EQ(stored["auth"]["tokens"]["access"]["token"], "gh-access");

  // The code is exchanged exactly once, and with the same redirect address that was announced at
  // the start, as OAuth requires of the two requests.
  const auto exchange = cloud.requests_for("POST", "/v2/auth/github");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].json(),
            (json{{"code", "gh-code"}, {"redirectUri", start_redirect("/v2/auth/github/start")}}));
  const auto pages = browser.pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(browser_test::is_failure_page(pages[0]));
  EXPECT_TRUE(browser_test::is_success_page(pages[1]));
  // Once the command has returned, its listener must be closed; a port left open would still
  // accept callbacks for a finished attempt.
  EXPECT_FALSE(browser_test::can_connect(port_of(start_redirect("/v2/auth/github/start"))));
}

TEST_F(GithubCommands, NeedsEmailHandsTheTicketBackAndSignsNobodyIn) {
  const json github = {{"login", "bo"}, {"id", 42}};
  // Pairs the cloud's reply with the command's result. The second reply has no github member, and
  // the result then carries the key with null instead of leaving it out.
  const std::pair<json, json> cases[] = {
      {{{"needsEmail", true}, {"ticket", "t-1"}, {"github", github}},
       {{"github", github}, {"needsEmail", true}, {"ticket", "t-1"}}},
      {{{"needsEmail", true}, {"ticket", "t-2"}}, {{"github", nullptr}, {"needsEmail", true}, {"ticket", "t-2"}}},
  };
  for (const auto& [reply, expected] : cases) {
    SCOPED_TRACE(reply.dump());
    cloud.on("POST", "/v2/auth/github", kit::Reply::json(200, reply));
    FakeBrowser browser;
    auto result = gh::quorrel_github_login(*pm, browser.opener(), LONG_WAIT);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, expected);
    // A 200 reply that asks for an e-mail address is a success for the command but not a sign-in,
    // so neither the service nor the storage may hold one afterwards.
    EXPECT_FALSE(api->is_authenticated());
    EXPECT_FALSE(storage->read([](const json& root) { return root.contains("auth"); }));
  }
}

TEST_F(GithubCommands, FailedSignInsAreRejectedAsJsonAndChangeNothing) {
  struct Case {
    const char* name;
    FakeBrowser::Act act;
    // When set, this replaces the fixture's start reply and stays in force for the following
    // cases. Cases that need the normal start reply therefore have to come before those that set
    // their own.
    std::optional<kit::Reply> start_reply;
    json expected;
    int opened;
    std::vector<bool> pages;  // true: success page
  };
  // The time-out message names 5 minutes although the case waits 300 ms: its wording does not
  // follow the wait passed in. In the last two cases the start itself fails, so the browser is
  // never opened and there are no pages.
  const std::vector<Case> cases = {
      {"state mismatch", FakeBrowser::Act::other_state, std::nullopt,
       {{"message", "state mismatch: the callback did not come from this link attempt"},
        {"reason", nullptr},
        {"status", nullptr}},
       1, {false}},
      {"denied", FakeBrowser::Act::deny, std::nullopt,
       {{"message", "authorization was denied in the browser"}, {"reason", nullptr}, {"status", nullptr}}, 1,
       {false}},
      {"time-out", FakeBrowser::Act::nothing, std::nullopt,
       {{"message", "timed out waiting for the browser (5 minutes)"}, {"reason", nullptr}, {"status", nullptr}}, 1,
       {}},
      {"start refused", FakeBrowser::Act::callback,
       kit::Reply::json(500, {{"message", "GitHub sign-in is off"}, {"reason", "maintenance"}}),
       {{"message", "GitHub sign-in is off"}, {"reason", "maintenance"}, {"status", 500}}, 0, {}},
      {"start without url", FakeBrowser::Act::callback, kit::Reply::json(200, {{"link", "x"}}),
       {{"message", "auth/github/start returned no url"}, {"reason", nullptr}, {"status", nullptr}}, 0, {}},
  };
  // The exchange is set up to succeed on purpose. A failing attempt that went on to exchange a
  // code would sign the user in, and the two checks after the loop would notice.
  cloud.on("POST", "/v2/auth/github", kit::Reply::json(200, cloud_test::auth_reply("a", "r")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.start_reply) cloud.on("POST", "/v2/auth/github/start", *c.start_reply);
    FakeBrowser browser(c.act);
    const auto wait = c.act == FakeBrowser::Act::nothing ? SHORT_WAIT : milliseconds(LONG_WAIT);
    EXPECT_EQ(rejection(gh::quorrel_github_login(*pm, browser.opener(), wait)), c.expected);
    EXPECT_EQ(browser.opened.load(), c.opened);
    const auto pages = browser.pages();
    ASSERT_EQ(pages.size(), c.pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(browser_test::is_success_page(pages[i]), c.pages[i]);
    // The redirect address is sent with the start request, so the port is known even where the
    // start was refused. The listener has to be closed on these early exits as well.
    EXPECT_FALSE(browser_test::can_connect(port_of(start_redirect("/v2/auth/github/start"))));
  }
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/auth/github").empty());
  EXPECT_FALSE(api->is_authenticated());
}

TEST_F(GithubCommands, ExchangeRefusalCarriesItsStatus) {
  cloud.on("POST", "/v2/auth/github", kit::Reply::json(403, {{"message", "account suspended"}}));
  FakeBrowser browser;
  EXPECT_EQ(rejection(gh::quorrel_github_login(*pm, browser.opener(), LONG_WAIT)),
            (json{{"message", "account suspended"}, {"reason", nullptr}, {"status", 403}}));
  EXPECT_FALSE(api->is_authenticated());
}

TEST_F(GithubCommands, RegisterPassesTheReplyOnOrRejects) {
  const json registered = {{"user", cloud_test::user_json("bo@example.com")}, {"extra", {1, 2}}};
  cloud.on("POST", "/v2/auth/github/register", kit::Reply::json(200, registered));
  auto reply = gh::quorrel_github_register(*pm, "t-1", "bo@example.com", std::nullopt);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // The reply is passed on whole, including the unknown "extra" member, so the command must not
  // pick out known fields.
  EXPECT_EQ(*reply, registered);
  // Comparing the full body shows that an absent language is left out of the request rather than
  // sent as null; the second call below passes "ko" and finds it under "lang".
  EXPECT_EQ(cloud.requests().back().json(), (json{{"ticket", "t-1"}, {"email", "bo@example.com"}}));
  EXPECT_FALSE(api->is_authenticated());  // the front end completes the sign-in itself

  cloud.on("POST", "/v2/auth/github/register",
           kit::Reply::json(409, {{"message", "e-mail in use"}, {"reason", "email_taken"}}));
  EXPECT_EQ(rejection(gh::quorrel_github_register(*pm, "t-1", "bo@example.com", "ko")),
            (json{{"message", "e-mail in use"}, {"reason", "email_taken"}, {"status", 409}}));
  EXPECT_EQ(cloud.requests().back().json().value("lang", ""), "ko");
}

TEST_F(GithubCommands, LinkWhileSignedOutOpensNoBrowser) {
  FakeBrowser browser;
  EXPECT_EQ(rejection(gh::quorrel_github_link(*pm, browser.opener(), LONG_WAIT)),
            (json{{"message", "Not authenticated"}, {"reason", nullptr}, {"status", nullptr}}));
  EXPECT_EQ(browser.opened.load(), 0);
  // No request at all may arrive, not even the start, so the sign-in check has to come before any
  // contact with the cloud.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(GithubCommands, LinkResolvesWithTheGithubMember) {
  sign_in();
  const json account = {{"login", "bo"}, {"id", 42}};
  // The optional tells two cases apart: a github member that is null resolves with null, while a
  // reply without the member is a rejection. Other members, such as "other", are dropped from the
  // result.
  const std::pair<json, std::optional<json>> cases[] = {
      {{{"github", account}, {"other", 1}}, account},
      {{{"github", nullptr}}, json(nullptr)},
      {{{"linked", true}}, std::nullopt},
  };
  for (const auto& [reply, expected] : cases) {
    SCOPED_TRACE(reply.dump());
    cloud.on("POST", "/v2/github/link", kit::Reply::json(200, reply));
    FakeBrowser browser;
    auto result = gh::quorrel_github_link(*pm, browser.opener(), LONG_WAIT);
    if (expected) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(*result, *expected);
    } else {
      EXPECT_EQ(rejection(result),
                (json{{"message", "link response carried no github object"}, {"reason", nullptr}, {"status", nullptr}}));
    }
    // The fake cloud keeps the requests of earlier passes, so back() picks the one that belongs to
    // this pass.
    const auto start = cloud.requests_for("POST", "/v2/github/link/start").back();
    EXPECT_EQ(start.header("Authorization"), "Bearer access-1");
    const auto exchange = cloud.requests_for("POST", "/v2/github/link").back();
    EXPECT_EQ(exchange.header("Authorization"), "Bearer access-1");
    EXPECT_EQ(exchange.json(), (json{{"code", "gh-code"}, {"redirectUri", start.json()["redirectUri"]}}));
    const auto pages = browser.pages();
    ASSERT_EQ(pages.size(), 1u);
    // The page is a success in the third case too, where the command itself rejects. It tells the
    // user that the callback was accepted, not that the link was made.
    EXPECT_TRUE(browser_test::is_success_page(pages[0]));
  }
}

using Simple = std::function<support::Result<json>(ProcessManager&)>;
// The path is what the fake cloud is set up to answer, without a query; the target is the exact
// request target expected on the wire, with the query still encoded.
struct Route {
  const char* name;
  Simple call;
  const char* method;
  const char* path;
  const char* target;
};

std::vector<Route> simple_routes() {
  return {
      {"link status", gh::quorrel_github_link_status, "GET", "/v2/github/link", "/v2/github/link"},
      {"unlink", gh::quorrel_github_unlink, "DELETE", "/v2/github/link", "/v2/github/link"},
      {"install url", gh::quorrel_github_install_url, "GET", "/v2/github/install-url", "/v2/github/install-url"},
      {"directory status", [](ProcessManager& pm) { return gh::quorrel_github_directory_status(pm, "git@github.com:a/b c"); },
       "GET", "/v2/github/directory/status", "/v2/github/directory/status?origin=git%40github.com%3Aa%2Fb%20c"},
      {"directory status, empty origin", [](ProcessManager& pm) { return gh::quorrel_github_directory_status(pm, ""); },
       "GET", "/v2/github/directory/status", "/v2/github/directory/status?origin="},
      {"directory refresh", gh::quorrel_github_directory_refresh, "POST", "/v2/github/directory/refresh",
       "/v2/github/directory/refresh"},
  };
}

TEST_F(GithubCommands, DirectoryAndLinkRequestsPassRepliesThrough) {
  sign_in();
  int n = 0;
  for (const auto& route : simple_routes()) {
    SCOPED_TRACE(route.name);
    // Alternates between a nested object and an empty one, so that an empty reply is passed
    // through as well. The increment takes effect before the object is built, so the first pass
    // has n equal to 1.
    const json reply = n++ % 2 == 0 ? json{{"n", n}, {"nested", {{"x", json::array()}}}} : json::object();
    cloud.on(route.method, route.path, kit::Reply::json(200, reply));
    auto result = route.call(*pm);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, reply);
    const auto sent = cloud.requests().back();
    EXPECT_EQ(sent.method, route.method);
    EXPECT_EQ(sent.target, route.target);
    EXPECT_EQ(sent.header("Authorization"), "Bearer access-1");
    // None of these requests has a body, the POST and the DELETE included, and so they must not
    // announce a content type either.
    EXPECT_TRUE(sent.body.empty());
    EXPECT_FALSE(sent.has_header("Content-Type"));
  }
  // The first status request is the one with the real origin, the second had an empty one.
  // Decoding it must give back the original text, space included.
  EXPECT_EQ(cloud.requests_for("GET", "/v2/github/directory/status").front().param("origin"),
            "git@github.com:a/b c");

  cloud.on("GET", "/v2/github/link", kit::Reply::json(404, {{"message", "no link"}, {"reason", "not_linked"}}));
  EXPECT_EQ(rejection(gh::quorrel_github_link_status(*pm)),
            (json{{"message", "no link"}, {"reason", "not_linked"}, {"status", 404}}));
}

TEST_F(GithubCommands, SignedOutDirectoryRequestsReachNoCloud) {
  for (const auto& route : simple_routes()) {
    SCOPED_TRACE(route.name);
    EXPECT_EQ(rejection(route.call(*pm)),
              (json{{"message", "Not authenticated"}, {"reason", nullptr}, {"status", nullptr}}));
  }
  EXPECT_TRUE(cloud.requests().empty());
}

// The table wires the shell's opener and checks the front end's arguments.
TEST_F(GithubCommands, TableRunsThemAsTasks) {
  // Exactly one member is set, depending on which of the two callbacks the command used.
  struct Answer {
    std::optional<json> value;
    std::optional<std::string> rejection;
  };
  const auto call = [](const std::string& name, const json& args, const commands::table::CommandContext& ctx) {
    // Both callbacks need the same promise and may outlive this call, hence the shared pointer. A
    // command that answered twice would make set_value throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(kit::call_command(
        name, args, ctx,
        kit::responder_of([promise](const json& v) { promise->set_value({v, std::nullopt}); },
                          [promise](const std::string& e) { promise->set_value({std::nullopt, e}); })));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  };
  // Declared before ctx because the opener stored in ctx points back at this browser, which must
  // be destroyed later.
  FakeBrowser browser;
  commands::table::CommandContext ctx{pm, {}, {}};
  ctx.app.open_url = browser.opener();

  cloud.on("POST", "/v2/auth/github", kit::Reply::json(200, {{"needsEmail", true}, {"ticket", "t"}}));
  auto login = call("quorrel_github_login", json::object(), ctx);
  ASSERT_TRUE(login.value.has_value()) << login.rejection.value_or("");
  EXPECT_EQ((*login.value)["ticket"], "t");
  EXPECT_EQ(browser.opened.load(), 1);

  // A missing argument and one of the wrong type, such as the number 5 as ticket, are rejected in
  // the same way, naming the argument at fault.
  for (const auto& [name, args, missing] : std::vector<std::tuple<std::string, json, std::string>>{
           {"quorrel_github_register", {{"ticket", "t"}}, "email"},
           {"quorrel_github_register", {{"ticket", 5}, {"email", "e"}}, "ticket"},
           {"quorrel_github_directory_status", json::object(), "origin"},
       }) {
    auto answer = call(name, args, ctx);
    ASSERT_TRUE(answer.rejection.has_value()) << name;
    EXPECT_EQ(answer.rejection->rfind("invalid args `" + missing + "` for command `" + name + "`", 0), 0u)
        << *answer.rejection;
  }
  // The arguments are checked before the command runs, so a bad register call leaves no trace at
  // the cloud.
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/auth/github/register").empty());
}

}  // namespace
