// Tests of the provider API key check: request sent, refusal texts, cut bodies, addresses.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/llm/key_test.hpp"
#include "support/utf8.hpp"

namespace {

using namespace std::chrono_literals;
using quorrel::services::llm::test_anthropic_key;
using quorrel::services::llm::test_open_router_key;

constexpr const char* kAnthropicPath = "/v1/messages";
constexpr const char* kOpenRouterPath = "/api/v1/chat/completions";

enum class Which { anthropic, open_router };

// Both providers served by one fake, reached through the base-address settings.
class KeyTestTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    env.set("VELK_ANTHROPIC_URL", provider.url());
    env.set("VELK_OPENROUTER_URL", provider.url() + "/");
  }

  std::optional<std::string> run(Which which, const std::string& key = "sk-test",
                                 std::chrono::milliseconds timeout = 5s) {
    return which == Which::anthropic ? test_anthropic_key(key, timeout)
                                     : test_open_router_key(key, timeout);
  }

  static const char* path(Which which) {
    return which == Which::anthropic ? kAnthropicPath : kOpenRouterPath;
  }

  kit::FakeHttpServer provider;
  kit::ScopedEnv env;
};

TEST_F(KeyTestTest, SendsOneMinimalRequestWithTheKeyAndAcceptsAnySuccessBody) {
  provider.on("POST", kAnthropicPath, kit::Reply(200, "<html>not json</html>"));
  provider.on("POST", kOpenRouterPath, kit::Reply(204));

  EXPECT_EQ(run(Which::anthropic, "sk-ant-secret"), std::nullopt);
  EXPECT_EQ(run(Which::open_router, "sk-or-secret"), std::nullopt);

  auto anthropic = provider.requests_for("POST", kAnthropicPath);
  ASSERT_EQ(anthropic.size(), 1u);
  EXPECT_EQ(anthropic[0].body,
            R"({"max_tokens":10,"messages":[{"content":"ping","role":"user"}],"model":"claude-haiku-4-5"})");
  EXPECT_EQ(anthropic[0].header("x-api-key"), "sk-ant-secret");
  EXPECT_EQ(anthropic[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(anthropic[0].header("content-type"), "application/json");
  EXPECT_FALSE(anthropic[0].has_header("Authorization"));

  auto open_router = provider.requests_for("POST", kOpenRouterPath);
  ASSERT_EQ(open_router.size(), 1u);
  EXPECT_EQ(open_router[0].body,
            R"({"max_tokens":10,"messages":[{"content":"ping","role":"user"}],"model":"anthropic/claude-haiku-4.5"})");
  EXPECT_EQ(open_router[0].header("Authorization"), "Bearer sk-or-secret");
  EXPECT_EQ(open_router[0].header("HTTP-Referer"), "https://velkcode.dev");
  EXPECT_EQ(open_router[0].header("X-Title"), "Velk Code");
  EXPECT_EQ(open_router[0].header("content-type"), "application/json");
  EXPECT_FALSE(open_router[0].has_header("x-api-key"));
  EXPECT_EQ(provider.requests().size(), 2u) << "no retry";
}

TEST_F(KeyTestTest, RefusalsReadAsOneSentencePerProvider) {
  struct Case {
    Which which;
    int status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Which::anthropic, 401, "{}", "Invalid Anthropic API key."},
      {Which::anthropic, 403, "{}", "Anthropic API key is missing required permissions."},
      {Which::anthropic, 429, "{}", "Anthropic rate limit hit during key test. Try again in a moment."},
      {Which::anthropic, 529, "{}", "Anthropic is overloaded right now. Try again in a moment."},
      {Which::anthropic, 402, "no credit", "Anthropic returned HTTP 402 Payment Required: no credit"},
      {Which::anthropic, 404, "gone", "Anthropic returned HTTP 404 Not Found: gone"},
      {Which::anthropic, 413, "", "Anthropic returned HTTP 413 Payload Too Large: "},
      {Which::open_router, 401, "{}", "Invalid OpenRouter API key."},
      {Which::open_router, 403, "{}", "OpenRouter API key is missing required permissions."},
      {Which::open_router, 429, "{}", "OpenRouter rate limit hit during key test. Try again in a moment."},
      {Which::open_router, 529, "busy", "OpenRouter returned HTTP 529 <unknown status code>: busy"},
      {Which::open_router, 500, "oops", "OpenRouter returned HTTP 500 Internal Server Error: oops"},
      // A body that is not UTF-8 must still give a message that can be sent as JSON.
      {Which::open_router, 502, "bad \xff byte", "OpenRouter returned HTTP 502 Bad Gateway: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.which == Which::anthropic ? " anthropic" : " openrouter"));
    provider.on("POST", path(c.which), kit::Reply(c.status, c.body, {{"Content-Type", "text/plain"}}));
    auto message = run(c.which);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, c.expected);
    EXPECT_TRUE(support::utf8::is_valid(*message));
  }

  provider.on("POST", kOpenRouterPath, kit::Reply(402, "{}"));
  auto credits = run(Which::open_router);
  ASSERT_TRUE(credits.has_value());
  EXPECT_EQ(credits->rfind("OpenRouter credits exhausted. ", 0), 0u) << *credits;
  EXPECT_NE(credits->find("https://openrouter.ai/settings/credits"), std::string::npos) << *credits;
}

TEST_F(KeyTestTest, LongErrorBodiesAreCutAtTwoHundredCharacters) {
  struct Case {
    std::string unit;  // one character
  };
  for (const Case& c : {Case{"x"}, Case{"\xC3\xBC"}, Case{"\xE6\x97\xA5"}, Case{"\xF0\x9F\x98\x80"}}) {
    std::string body;
    std::string first200;
    for (int i = 0; i < 1000; ++i) {
      body += c.unit;
      if (i < 200) first200 += c.unit;
    }
    SCOPED_TRACE(c.unit);
    provider.on("POST", kAnthropicPath, kit::Reply(500, body, {{"Content-Type", "text/plain"}}));
    auto message = run(Which::anthropic);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, "Anthropic returned HTTP 500 Internal Server Error: " + first200);
  }
}

TEST_F(KeyTestTest, ServerThatNeverAnswersGivesTheNetworkErrorForm) {
  provider.on("POST", kOpenRouterPath, kit::Reply(200, "{}", {}, 60s));
  provider.on("POST", kAnthropicPath, kit::Reply(200, "{}", {}, 60s));

  auto open_router = run(Which::open_router, "k", 300ms);
  ASSERT_TRUE(open_router.has_value());
  EXPECT_EQ(open_router->rfind("Network error contacting OpenRouter: ", 0), 0u) << *open_router;

  auto anthropic = run(Which::anthropic, "k", 300ms);
  ASSERT_TRUE(anthropic.has_value());
  EXPECT_EQ(anthropic->rfind("Network error contacting Anthropic: ", 0), 0u) << *anthropic;
  EXPECT_EQ(anthropic->find("sk-"), std::string::npos);
}

TEST_F(KeyTestTest, BaseAddressesComeFromTheSettingsWithPublicDefaults) {
  env.unset("VELK_ANTHROPIC_URL");
  env.set("VELK_OPENROUTER_URL", "");
  EXPECT_EQ(quorrel::services::llm::anthropic_base_url(), "https://api.anthropic.com");
  EXPECT_EQ(quorrel::services::llm::open_router_base_url(), "https://openrouter.ai");

  env.set("VELK_ANTHROPIC_URL", "http://127.0.0.1:9/base//");
  EXPECT_EQ(quorrel::services::llm::anthropic_base_url(), "http://127.0.0.1:9/base");
}

}  // namespace
