// Tests of model credentials: provider, key and model per task taken from the settings.
#include <optional>
#include <string>
#include <vector>

#include "cloud_fixture.hpp"

namespace cloud_test {
namespace {

using nlohmann::json;
using quorrel::services::api::LlmProvider;

using CredentialsTest = CloudTest;

// Runs tables of user settings through resolve_llm_credentials() and compares the provider, key
// and model, or the exact error text. Each case writes its settings to the shared store first,
// because the service takes them from there and not from an argument. The first table covers the
// choices that succeed and the second the refusals. The last test moves to the saving side, where
// an override for one task is turned down.
TEST_F(CredentialsTest, ProviderKeyAndModelFollowTheSettings) {
  struct Case {
    std::string label;
    json settings;  // userSettings
    bool fast;
    std::string task;
    LlmProvider provider;
    std::string key;
    std::string model;
  };
  const json both_keys = {{"anthropicApiKey", "ant-key"}, {"openRouterApiKey", "or-key"}};
  // Starts from a copy of both keys and merges the extra members at the top level, so both keys
  // stay present. With {"aiProvider": "openrouter"} the result has three members.
  auto with = [&](json extra) {
    json s = both_keys;
    s.update(extra);
    return s;
  };
  // Both keys are set in all of these cases, so a wrong choice of provider also shows up as the
  // wrong key. An override for the task counts first, then aiProvider, and any text other than the
  // exact "openrouter" gives Anthropic. The fast flag picks haiku over sonnet, and the two
  // providers spell the same model differently: claude-sonnet-4-6 against
  // anthropic/claude-sonnet-4.6.
  const std::vector<Case> cases = {
      {"default provider", both_keys, false, "inference", LlmProvider::Anthropic, "ant-key", "claude-sonnet-4-6"},
      {"default fast", both_keys, true, "extractor", LlmProvider::Anthropic, "ant-key", "claude-haiku-4-5"},
      {"global openrouter", with({{"aiProvider", "openrouter"}}), false, "distiller", LlmProvider::OpenRouter,
       "or-key", "anthropic/claude-sonnet-4.6"},
      {"global openrouter fast", with({{"aiProvider", "openrouter"}}), true, "extractor",
       LlmProvider::OpenRouter, "or-key", "anthropic/claude-haiku-4.5"},
      {"override wins", with({{"aiProviderOverrides", {{"feature", "openrouter"}}}}), false, "feature",
       LlmProvider::OpenRouter, "or-key", "anthropic/claude-sonnet-4.6"},
      {"override of another task", with({{"aiProviderOverrides", {{"feature", "openrouter"}}}}), false,
       "inference", LlmProvider::Anthropic, "ant-key", "claude-sonnet-4-6"},
      {"override back to anthropic",
       with({{"aiProvider", "openrouter"}, {"aiProviderOverrides", {{"evolution", "anthropic"}}}}), false,
       "evolution", LlmProvider::Anthropic, "ant-key", "claude-sonnet-4-6"},
      {"capital letters are not openrouter", with({{"aiProviderOverrides", {{"evolutionTracks", "OpenRouter"}}}}),
       false, "evolutionTracks", LlmProvider::Anthropic, "ant-key", "claude-sonnet-4-6"},
      {"unknown provider text", with({{"aiProvider", "ollama"}}), false, "conflictDetector",
       LlmProvider::Anthropic, "ant-key", "claude-sonnet-4-6"},
      {"pinboard follows the global provider", with({{"aiProvider", "openrouter"}}), true, "pinboard",
       LlmProvider::OpenRouter, "or-key", "anthropic/claude-haiku-4.5"},
      {"pinboard default", both_keys, true, "pinboard", LlmProvider::Anthropic, "ant-key", "claude-haiku-4-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Replaces the whole root and does not merge into it, so an override from one case cannot leak
    // into the next.
    ASSERT_TRUE(store->write([&](json& root) { root = {{"userSettings", c.settings}}; }).ok());
    auto resolved = api->resolve_llm_credentials(c.fast, c.task);
    // Stops the test on an error, because the checks below read the value, which exists only on
    // success.
    ASSERT_TRUE(resolved.ok()) << resolved.error().message();
    EXPECT_EQ(resolved->provider, c.provider);
    EXPECT_EQ(resolved->api_key, c.key);
    EXPECT_EQ(resolved->model, c.model);
  }
}

TEST_F(CredentialsTest, RefusesUnknownTasksAndMissingKeys) {
  struct Case {
    std::string label;
    json settings;
    std::string task;
    std::string error;
  };
  const json both_keys = {{"anthropicApiKey", "ant-key"}, {"openRouterApiKey", "or-key"}};
  // Task names must match exactly: "Feature" and "features" are refused although "feature" is
  // known. An empty key counts as a missing one, and the other provider's key is not used in its
  // place: the OpenRouter key is there in the "empty anthropic key" case and the call still fails.
  const std::vector<Case> cases = {
      {"capital letter", both_keys, "Feature", "Invalid task name for credential resolution: Feature"},
      {"empty name", both_keys, "", "Invalid task name for credential resolution: "},
      {"other name", both_keys, "summary", "Invalid task name for credential resolution: summary"},
      {"longer name", both_keys, "features", "Invalid task name for credential resolution: features"},
      {"empty anthropic key", {{"anthropicApiKey", ""}, {"openRouterApiKey", "or-key"}}, "extractor",
       "Anthropic selected for task 'extractor' but no Anthropic API key configured. Set it in Velk Code "
       "settings."},
      {"no openrouter key", {{"anthropicApiKey", "ant-key"}, {"aiProviderOverrides", {{"feature", "openrouter"}}}},
       "feature",
       "OpenRouter selected for task 'feature' but no OpenRouter API key configured. Set it in Velk Code "
       "settings."},
      {"no keys at all", json::object(), "pinboard",
       "Anthropic selected for task 'pinboard' but no Anthropic API key configured. Set it in Velk Code "
       "settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(store->write([&](json& root) { root = {{"userSettings", c.settings}}; }).ok());
    auto resolved = api->resolve_llm_credentials(false, c.task);
    ASSERT_FALSE(resolved.ok());
    // Compares the full message, so the provider and the task named in it are checked too.
    EXPECT_EQ(resolved.error().message(), c.error);
  }
}

// The tables above resolve credentials for "pinboard", so it is a known task there, yet it takes
// no override of its own and follows the global provider.
TEST_F(CredentialsTest, PinboardOverrideStillCannotBeSaved) {
  auto saved = api->save_ai_provider_override("pinboard", std::string("openrouter"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "Invalid task name for override: pinboard");
}

}  // namespace
}  // namespace cloud_test
