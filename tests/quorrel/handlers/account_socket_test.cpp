// The "user" and "usage" domains as editors reach them: over the socket, through the router
// callback, against a fake cloud and a fake model provider.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/state.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs a real engine behind a socket bridge, with its cloud and model provider addresses pointing
// at local fakes. gtest builds a new fixture for each test, so requests logged and routes set on
// the fakes in one test are not seen by the next.
class AccountOverSocket : public ::testing::Test {
 protected:
  // The addresses are in the environment before the state is created, so the engine finds the
  // fakes whenever it reads them. A failed creation ends SetUp here, and the bridge is then never
  // started.
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    env.set("VELK_ANTHROPIC_URL", provider.url());
    // Both model providers share one fake server, so a test tells their calls apart by path and
    // headers.
    env.set("VELK_OPENROUTER_URL", provider.url());
    auto created = quorrel::state::QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    bridge.start(std::move(created).value());
  }
  // gtest calls this even after a fatal failure in SetUp, so stop() can meet a bridge that was
  // never started.
  void TearDown() override { bridge.stop(); }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::FakeHttpServer provider;
  kit::ScopedEnv env;
  // Declared last and therefore destroyed first, before the environment is restored and the fake
  // servers and home go away.
  engine_socket::Bridge bridge;
};

TEST_F(AccountOverSocket, UserActionsAnswerTheirEditorAndLanguageReachesEveryEditor) {
  // Refusals come back as the reply's error text, addressed to the sender only.
  struct Refusal {
    const char* action;
    json data;
    const char* err;
  };
  // Provider names are matched by exact case: "OpenRouter" is refused here while "openrouter" is
  // accepted further down. The override row holds only because no OpenRouter key is stored yet;
  // the same request succeeds once one is.
  const Refusal refusals[] = {
      {"set-language", json::object(), "Missing 'language' field in request"},
      {"set-api-key", {{"apiKey", "k"}, {"provider", "OpenRouter"}},
       "Unknown provider for set-api-key: OpenRouter"},
      {"test-api-key", json::object(), "Missing 'provider' field in request"},
      {"set-ai-override", {{"task", "feature"}, {"provider", "openrouter"}},
       "Cannot override feature to openrouter: API key not configured."},
      {"set-orchestration-scope", {{"scope", "team"}},
       "Failed to save orchestration scope: Invalid orchestrationScope: team"},
      {"rename", json::object(), "Unknown user action: rename"},
  };
  for (const auto& r : refusals) {
    const json reply = bridge.request("user", r.action, r.data);
    EXPECT_EQ(reply["err"], r.err) << r.action;
    EXPECT_FALSE(reply.contains("data")) << r.action;
  }

  EXPECT_EQ(bridge.request("user", "get-language")["data"], (json{{"language", "en"}}));
  EXPECT_EQ(bridge.request("user", "set-language", {{"language", "ja"}})["data"],
            (json{{"_broadcast_language_change", true}, {"language", "ja"}}));
  // Every editor is told, the sender included, each under its own id.
  for (auto* peer : {bridge.a.get(), bridge.b.get()}) {
    // sourceQuv is bridge.qa in both messages, so it names the editor that made the change and not
    // the one being told.
    const json told = peer->read_json();
    EXPECT_EQ(told["action"], "language-changed");
    EXPECT_EQ(told["data"], (json{{"language", "ja"}, {"sourceQuv", bridge.qa}}));
  }
  EXPECT_EQ(bridge.request("user", "get-language")["data"], (json{{"language", "ja"}}));

  EXPECT_EQ(bridge.request("user", "set-api-key", {{"apiKey", "sk-or-1"}, {"provider", "openrouter"}})["data"],
            (json{{"success", true}}));
  // This is the request refused in the table above; it passes now because the key was stored one
  // step earlier.
  EXPECT_EQ(bridge.request("user", "set-ai-override", {{"task", "feature"}, {"provider", "openrouter"}})["data"],
            (json{{"success", true}}));
  // The override moves only the "feature" task. The general provider stays "anthropic" although
  // the only stored key is for OpenRouter.
  EXPECT_EQ(bridge.request("user", "get-ai-config")["data"],
            (json{{"hasAnthropicKey", false},
                  {"hasOpenRouterKey", true},
                  {"overrides", {{"feature", "openrouter"}}},
                  {"provider", "anthropic"}}));
  // An interval of -3 is not an error: the mode is saved and the interval is answered as null.
  // Reading the setting back then gives 7 days.
  EXPECT_EQ(bridge.request("user", "set-feature-extend-mode", {{"mode", "debounced"}, {"intervalDays", -3}})["data"],
            (json{{"intervalDays", nullptr}, {"mode", "debounced"}, {"success", true}}));
  EXPECT_EQ(bridge.request("user", "get-feature-extend-mode")["data"],
            (json{{"intervalDays", 7}, {"mode", "debounced"}}));
  EXPECT_EQ(bridge.request("user", "info")["data"],
            (json{{"authenticated", false}, {"tokens", nullptr}, {"user", nullptr}}));
  // The language change was the only message for the second editor, and it was read above.
  // Anything else arriving here would mean that a reply or another setting had leaked to it.
  EXPECT_TRUE(bridge.b->silent_for(200ms));
}

TEST_F(AccountOverSocket, KeyTestAsksTheProviderWithTheStoredKey) {
  // The route is in place before the first request, and the log is still empty after it, so a
  // missing key is answered without asking the provider.
  provider.on("POST", "/api/v1/chat/completions", kit::Reply{401, "{}"});
  EXPECT_EQ(bridge.request("user", "test-api-key", {{"provider", "openrouter"}})["data"],
            (json{{"error", "No openrouter API key configured."}, {"ok", false}}));
  EXPECT_TRUE(provider.requests().empty());

  bridge.request("user", "set-api-key", {{"apiKey", "sk-or-1"}, {"provider", "openrouter"}});
  // The provider's 401 becomes ordinary reply data with "ok" false, not an "err".
  EXPECT_EQ(bridge.request("user", "test-api-key", {{"provider", "openrouter"}})["data"],
            (json{{"error", "Invalid OpenRouter API key."}, {"ok", false}}));
  ASSERT_EQ(provider.requests().size(), 1u);
  // The test request named only the provider, so this key can only have come from the earlier
  // set-api-key.
  EXPECT_EQ(provider.requests()[0].header("Authorization"), "Bearer sk-or-1");
}

TEST_F(AccountOverSocket, UsageAnswersTheMonthsSnapshot) {
  const json got = bridge.request("usage", "get")["data"];
  for (const char* key :
       {"inputTokens", "outputTokens", "haikuTokens", "sonnetTokens", "opusTokens"}) {
    EXPECT_EQ(got[key], 0) << key;
  }
  EXPECT_EQ(got["costUSD"], 0.0);
  // Only the length is checked, so the test does not depend on the month it runs in.
  EXPECT_EQ(got["month"].get<std::string>().size(), 7u);
  EXPECT_EQ(bridge.request("usage", "Get")["err"], "Unknown usage action: Get");
}

}  // namespace
