// Tests of the user request domain: language, API keys, providers, sign-in info and usage.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/records.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/services/usage.hpp"
#include "quorrel/state.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::services::api::AuthResponse;
using quorrel::state::QuorrelState;

constexpr const char* kRefreshPath = "/v2/auth/refresh-tokens";

json signed_in_reply(const std::string& access, std::chrono::seconds access_life,
                     const json& name = "Ana") {
  const auto now = std::chrono::system_clock::now();
  return {{"user", {{"_id", "u1"}, {"email", "ana@example.com"}, {"name", name}, {"plan", "team"}}},
          {"tokens",
           {{"access", {{"token", access}, {"expires", support::time::rfc3339(now + access_life)}, {"_id", "t1"}}},
            {"refresh", {{"token", "refresh-1"}, {"expires", support::time::rfc3339(now + 720h)}}}}}};
}

// A real engine state in a temporary home, with a fake cloud and a fake model provider.
class UserDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    env.set("VELK_ANTHROPIC_URL", provider.url());
    env.set("VELK_OPENROUTER_URL", provider.url());
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
  }

  // The whole reply envelope.
  json ask(const std::string& domain, const std::string& action, const json& data = json::object(),
           const std::string& quv = "vscode-1") {
    json request = {{"domain", domain}, {"action", action}, {"data", data}, {"quv", quv}, {"_msgId", "m1"}};
    auto reply = state->handle_message(request.dump());
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() ? json::parse(*reply) : json();
  }
  json user(const std::string& action, const json& data = json::object(), const std::string& quv = "vscode-1") {
    return ask("user", action, data, quv);
  }

  json store_root() const {
    return state->storage->read([](const json& root) { return root; });
  }
  void put_settings(const json& settings) {
    ASSERT_TRUE(state->storage->write([&](json& root) { root["userSettings"] = settings; }).ok());
  }
  void sign_in(std::chrono::seconds access_life, const json& name = "Ana") {
    auto response = AuthResponse::from_json(signed_in_reply("access-1", access_life, name));
    ASSERT_TRUE(response.ok()) << response.error().message();
    state->api->set_auth(*response);
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::FakeHttpServer provider;
  kit::ScopedEnv env;
  std::unique_ptr<QuorrelState> state;
};

TEST_F(UserDomainTest, RefusedRequestsNameTheirReasonAndChangeNothing) {
  put_settings({{"anthropicApiKey", "ant-key"}});
  const json before = store_root();
  struct Case {
    std::string action;
    json data;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"set-language", nullptr, "Missing 'language' field in request"},
      {"set-language", {{"language", 5}}, "Missing 'language' field in request"},
      {"set-api-key", {{"provider", "anthropic"}}, "Missing 'apiKey' field in request"},
      {"set-api-key", {{"apiKey", "k"}, {"provider", "OpenRouter"}}, "Unknown provider for set-api-key: OpenRouter"},
      {"test-api-key", json::object(), "Missing 'provider' field in request"},
      {"test-api-key", {{"provider", "Anthropic"}}, "Unknown provider: Anthropic"},
      {"set-ai-provider", json::array({"openrouter"}), "Missing 'provider' field in request"},
      {"set-ai-provider", {{"provider", "ollama"}}, "Unknown provider: ollama"},
      {"set-ai-override", {{"provider", "anthropic"}}, "Missing 'task' field in request"},
      {"set-ai-override", {{"task", "feature"}, {"provider", "x"}}, "Unknown provider: x"},
      {"set-ai-override", {{"task", "feature"}, {"provider", true}}, "Field 'provider' must be a string or null"},
      {"set-ai-override", {{"task", "feature"}, {"provider", "openrouter"}},
       "Cannot override feature to openrouter: API key not configured."},
      {"set-ai-override", {{"task", "pinboard"}, {"provider", nullptr}},
       "Failed to save override: Invalid task name for override: pinboard"},
      {"set-feature-extend-mode", {{"intervalDays", 3}}, "Missing 'mode' field in request"},
      {"set-feature-extend-mode", {{"mode", "weekly"}}, "Failed to save feature extend mode: Invalid featureExtendMode: weekly"},
      {"set-orchestration-scope", "all", "Missing 'scope' field in request"},
      {"set-orchestration-scope", {{"scope", "team"}}, "Failed to save orchestration scope: Invalid orchestrationScope: team"},
      {"delete-everything", json::object(), "Unknown user action: delete-everything"},
      {"Info", json::object(), "Unknown user action: Info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.data.dump());
    const json reply = user(c.action, c.data);
    EXPECT_EQ(reply.value("err", json()), c.err);
    EXPECT_FALSE(reply.contains("data"));
  }
  EXPECT_EQ(store_root(), before);
  EXPECT_TRUE(state->client_languages.empty());
  EXPECT_TRUE(provider.requests().empty());
}

TEST_F(UserDomainTest, LanguageIsKeptPerClientAndAnnounced) {
  EXPECT_EQ(user("get-language", nullptr)["data"], (json{{"language", "en"}}));

  const json reply = user("set-language", {{"language", "de"}});
  EXPECT_EQ(reply["data"], (json{{"_broadcast_language_change", true}, {"language", "de"}}));
  EXPECT_EQ(reply.value("_broadcast_language_change", false), true);
  EXPECT_FALSE(reply["data"].contains("success"));

  EXPECT_EQ(user("get-language")["data"]["language"], "de");
  EXPECT_EQ(user("get-language", json::object(), "cursor-1")["data"]["language"], "en");
  EXPECT_EQ(state->get_user_language("vscode-1"), "de");
  EXPECT_EQ(store_root()["userLanguages"], (json{{"vscode-1", "de"}}));
}

TEST_F(UserDomainTest, LanguageStaysWhenTheStoreCannotBeWritten) {
  // A non-empty folder where the store file goes makes every rewrite fail.
  fs::create_directories(state->storage->path() / "blocker");
  const json reply = user("set-language", {{"language", "fr"}});
  const std::string err = reply.value("err", "");
  EXPECT_EQ(err.rfind("Failed to save language: ", 0), 0u) << reply.dump();
  EXPECT_EQ(state->get_user_language("vscode-1"), "en");
  EXPECT_FALSE(reply.contains("_broadcast_language_change"));
}

TEST_F(UserDomainTest, ApiKeysAreSavedPerProviderAndNeverShown) {
  // Without a text provider the key is Anthropic's.
  const std::vector<std::pair<std::string, std::optional<json>>> providers = {
      {"absent", std::nullopt}, {"null", json(nullptr)}, {"number", json(7)}};
  for (const auto& [label, provider_value] : providers) {
    SCOPED_TRACE(label);
    json data = {{"apiKey", "sk-ant-" + label}};
    if (provider_value) data["provider"] = *provider_value;
    EXPECT_EQ(user("set-api-key", data)["data"], (json{{"success", true}}));
    EXPECT_EQ(state->api->get_anthropic_api_key(), "sk-ant-" + label);
  }
  EXPECT_EQ(user("get-ai-config")["data"],
            (json{{"hasAnthropicKey", true}, {"hasOpenRouterKey", false}, {"overrides", json::object()},
                  {"provider", "anthropic"}}));

  EXPECT_EQ(user("set-api-key", {{"apiKey", "sk-or-secret"}, {"provider", "openrouter"}})["data"],
            (json{{"success", true}}));
  EXPECT_EQ(state->api->get_open_router_api_key(), "sk-or-secret");

  const json config = user("get-ai-config", nullptr);
  EXPECT_EQ(config["data"]["hasOpenRouterKey"], true);
  EXPECT_EQ(config.dump().find("sk-"), std::string::npos) << config.dump();

  // A stored provider that is not text reads as Anthropic.
  ASSERT_TRUE(state->storage->write([](json& root) { root["userSettings"]["aiProvider"] = 3; }).ok());
  EXPECT_EQ(user("get-ai-config")["data"]["provider"], "anthropic");
}

TEST_F(UserDomainTest, ProviderAndPerTaskOverrides) {
  // The global provider needs no key.
  EXPECT_EQ(user("set-ai-provider", {{"provider", "openrouter"}})["data"],
            (json{{"provider", "openrouter"}, {"success", true}}));
  EXPECT_EQ(state->api->get_ai_provider(), "openrouter");

  put_settings({{"aiProvider", "openrouter"}, {"openRouterApiKey", "or"}});
  EXPECT_EQ(user("set-ai-override", {{"task", "feature"}, {"provider", "openrouter"}})["data"],
            (json{{"success", true}}));
  EXPECT_EQ(user("set-ai-override", {{"task", "distiller"}, {"provider", "anthropic"}})["err"],
            "Cannot override distiller to anthropic: API key not configured.");
  EXPECT_EQ(user("get-ai-config")["data"]["overrides"], (json{{"feature", "openrouter"}}));

  // Clearing needs no key: remove the key first.
  ASSERT_TRUE(state->api->save_open_router_api_key("").ok());
  EXPECT_EQ(user("set-ai-override", {{"task", "feature"}})["data"], (json{{"success", true}}));
  EXPECT_EQ(user("set-ai-override", {{"task", "inference"}, {"provider", nullptr}})["data"],
            (json{{"success", true}}));
  EXPECT_EQ(user("get-ai-config")["data"]["overrides"], json::object());
}

TEST_F(UserDomainTest, FeatureExtendModeTakesOnlyA32BitIntervalCount) {
  EXPECT_EQ(user("get-feature-extend-mode")["data"], (json{{"intervalDays", 7}, {"mode", "manual"}}));
  struct Case {
    std::optional<json> interval;  // absent when none
    json answered;
    std::uint32_t stored;
  };
  const std::vector<Case> cases = {
      {json(14), json(14), 14},
      {json(-3), json(nullptr), 14},
      {json(2.5), json(nullptr), 14},
      {json("14"), json(nullptr), 14},
      {std::nullopt, json(nullptr), 14},
      {json(0), json(0), 0},
      {json(4294967295ull), json(4294967295ull), 4294967295u},
      // Past the 32-bit range: refused as none, never cut to its low bits (4294967296 → 0).
      {json(4294967296ull), json(nullptr), 4294967295u},
      {json(4294967310ull), json(nullptr), 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval ? c.interval->dump() : "absent");
    json data = {{"mode", "debounced"}};
    if (c.interval) data["intervalDays"] = *c.interval;
    EXPECT_EQ(user("set-feature-extend-mode", data)["data"],
              (json{{"intervalDays", c.answered}, {"mode", "debounced"}, {"success", true}}));
    EXPECT_EQ(user("get-feature-extend-mode")["data"], (json{{"intervalDays", c.stored}, {"mode", "debounced"}}));
  }
}

TEST_F(UserDomainTest, OrchestrationScope) {
  EXPECT_EQ(user("get-orchestration-scope", "anything")["data"], (json{{"scope", "all"}}));
  EXPECT_EQ(user("set-orchestration-scope", {{"scope", "workspace"}})["data"],
            (json{{"scope", "workspace"}, {"success", true}}));
  EXPECT_EQ(user("get-orchestration-scope")["data"], (json{{"scope", "workspace"}}));
}

TEST_F(UserDomainTest, KeyTestUsesTheStoredKeyOfTheNamedProvider) {
  // No key: nothing is sent.
  EXPECT_EQ(user("test-api-key", {{"provider", "openrouter"}})["data"],
            (json{{"error", "No openrouter API key configured."}, {"ok", false}}));
  EXPECT_EQ(user("test-api-key", {{"provider", "anthropic"}})["data"],
            (json{{"error", "No anthropic API key configured."}, {"ok", false}}));
  EXPECT_TRUE(provider.requests().empty());

  put_settings({{"anthropicApiKey", "sk-ant"}, {"openRouterApiKey", "sk-or"}});
  provider.on("POST", "/v1/messages", kit::Reply(200, "ok"));
  provider.on("POST", "/api/v1/chat/completions", kit::Reply(401, "{}"));

  EXPECT_EQ(user("test-api-key", {{"provider", "anthropic"}})["data"], (json{{"ok", true}}));
  const json failed = user("test-api-key", {{"provider", "openrouter"}});
  EXPECT_EQ(failed["data"], (json{{"error", "Invalid OpenRouter API key."}, {"ok", false}}));
  EXPECT_FALSE(failed.contains("err"));

  ASSERT_EQ(provider.requests_for("POST", "/v1/messages").size(), 1u);
  EXPECT_EQ(provider.requests_for("POST", "/v1/messages")[0].header("x-api-key"), "sk-ant");
  ASSERT_EQ(provider.requests_for("POST", "/api/v1/chat/completions").size(), 1u);
  EXPECT_EQ(provider.requests_for("POST", "/api/v1/chat/completions")[0].header("Authorization"), "Bearer sk-or");
}

TEST_F(UserDomainTest, InfoReportsTheSignInWithFreshTokens) {
  const json signed_out = {{"authenticated", false}, {"tokens", nullptr}, {"user", nullptr}};
  EXPECT_EQ(user("info", {{"quv", 5}})["data"], signed_out);

  // Fresh token: no refresh; the records' other members stay out.
  sign_in(1h, nullptr);
  json info = user("info")["data"];
  EXPECT_EQ(info["authenticated"], true);
  EXPECT_EQ(info["user"], (json{{"email", "ana@example.com"}, {"id", "u1"}, {"name", nullptr}}));
  EXPECT_EQ(info["tokens"]["access"]["token"], "access-1");
  EXPECT_EQ(info["tokens"]["access"].size(), 2u);
  EXPECT_EQ(info["tokens"]["refresh"]["token"], "refresh-1");
  EXPECT_EQ(cloud.requests_for("POST", kRefreshPath).size(), 0u);

  struct Case {
    std::string label;
    kit::Reply refresh;
    json expected_access;  // null: signed out
  };
  const std::vector<Case> cases = {
      {"refreshed", kit::Reply::json(200, signed_in_reply("access-2", 1h)), "access-2"},
      {"transient failure keeps the held token", kit::Reply(503, "down"), "access-1"},
      // A refused refresh signs the user out, and the answer says so.
      {"refused", kit::Reply(401, "{\"error\":\"expired\"}"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sign_in(60s);  // inside the 300 s margin
    cloud.on("POST", kRefreshPath, c.refresh);
    info = user("info")["data"];
    if (c.expected_access.is_null()) {
      EXPECT_EQ(info, signed_out);
      EXPECT_FALSE(state->api->is_authenticated());
    } else {
      EXPECT_EQ(info["authenticated"], true);
      EXPECT_EQ(info["tokens"]["access"]["token"], c.expected_access);
      EXPECT_EQ(info["user"]["name"], "Ana");
    }
  }
}

TEST_F(UserDomainTest, UsageAnswersTheMonthsSnapshot) {
  quorrel::services::usage::record("claude-haiku-4-5", 1'000'000, 1'000'000);
  const json reply = ask("usage", "get", nullptr);
  const json& data = reply["data"];
  EXPECT_EQ(data["month"], quorrel::services::usage::current_month());
  EXPECT_EQ(data["haikuTokens"], 2'000'000);
  EXPECT_EQ(data["inputTokens"], 1'000'000);
  EXPECT_EQ(data["outputTokens"], 1'000'000);
  EXPECT_EQ(data["sonnetTokens"], 0);
  EXPECT_EQ(data["opusTokens"], 0);
  EXPECT_DOUBLE_EQ(data["costUSD"].get<double>(), 4.8);
  EXPECT_TRUE(data["costUSD"].is_number_float());
  EXPECT_EQ(data.size(), 7u);
  // Bound to this engine's store.
  EXPECT_EQ(store_root()["llmUsage"]["haikuInput"], 1'000'000);

  EXPECT_EQ(ask("usage", "Get")["err"], "Unknown usage action: Get");
  EXPECT_EQ(ask("usage", "reset")["err"], "Unknown usage action: reset");
}

}  // namespace
