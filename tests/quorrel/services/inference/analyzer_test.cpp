// Tests of the story analyzer's model calls: requests, back-off, budgets, rate limit, failures.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/services/usage.hpp"

namespace {

using nlohmann::json;
using quorrel::services::api::LlmProvider;
using quorrel::services::api::PromptEntry;
using namespace quorrel::services::inference;
using analyzer::StoryAnalyzer;
namespace usage = quorrel::services::usage;

// Both providers answer on one fake server, so the path is what tells their requests apart.
constexpr const char* kAnthropicPath = "/v1/messages";
constexpr const char* kOpenRouterPath = "/api/v1/chat/completions";

// Has the shape of a Messages API reply. The stop reason `max_tokens` marks a text cut off at the
// budget, and the token counts feed both the rate limiter and the usage counters.
json anthropic_reply(const std::string& text, const char* stop_reason = "end_turn", int in = 10, int out = 5) {
  return {{"id", "msg_1"},
          {"content", json::array({{{"type", "text"}, {"text", text}}})},
          {"stop_reason", stop_reason},
          {"usage", {{"input_tokens", in}, {"output_tokens", out}}}};
}

// The same facts under OpenRouter's names: the text sits in the first choice's message, `length`
// marks a cut-off reply, and the counts are called prompt and completion tokens.
json open_router_reply(const std::string& text, const char* finish_reason = "stop", int in = 10, int out = 5) {
  return {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}},
                                    {"finish_reason", finish_reason}}})},
          {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}}}};
}

// Time that moves only when the client sleeps on it; every sleep is kept.
struct FakeTime {
  // Starting an hour past the clock's epoch means that looking back over a window of one minute
  // does not reach before it.
  rate_limiter::Clock::time_point now = rate_limiter::Clock::time_point{} + std::chrono::hours(1);
  std::vector<double> sleeps;

  rate_limiter::Timing timing() {
    // Both callbacks hold `this`, so the object must stay where it is for as long as a limiter
    // uses them. The fixture owns it and outlives the analyzers, which are local to the tests.
    return {[this] { return now; },
            [this](rate_limiter::Seconds d) {
              sleeps.push_back(d.count());
              // The clock must move by the time slept, or the limiter would find the same full
              // window after its wait. The cast is needed because the sleep is given in fractional
              // seconds and the clock counts in its own unit.
              now += std::chrono::duration_cast<rate_limiter::Clock::duration>(d);
            }};
  }
};

// Both providers are one loopback fake reached through the base-address settings; the usage
// counters are bound to this test's store.
class StoryAnalyzerTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    // Set before a test builds its client, so that requests go to the loopback server instead of
    // the real services.
    env.set("VELK_ANTHROPIC_URL", provider.url());
    env.set("VELK_OPENROUTER_URL", provider.url());
    auto loaded = quorrel::services::storage::StorageCache::load(std::make_shared<std::mutex>());
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null store.
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    store = *loaded;
    // The counters are reached through free functions rather than through a client, so they add up
    // over all clients of a test. Tests that count usage in several cases therefore compare
    // differences.
    usage::init(store);
  }

  StoryAnalyzer client(LlmProvider which, rate_limiter::RateLimiter limiter) {
    // The two models belong to different families, so Anthropic usage shows up in `sonnet_tokens`
    // and OpenRouter usage in `haiku_tokens`.
    const char* model = which == LlmProvider::Anthropic ? "claude-sonnet-4-6" : "anthropic/claude-haiku-4.5";
    return StoryAnalyzer(model, which, "sk-secret", {}, std::move(limiter));
  }
  // Uses the regular limits but the fake clock. The back-off pauses run through the same timing,
  // which is why a test can expect a wait of 480 seconds and still finish at once.
  StoryAnalyzer client(LlmProvider which) {
    return client(which, rate_limiter::RateLimiter(rate_limiter::REQUEST_LIMIT, rate_limiter::INPUT_TOKEN_LIMIT,
                                                   rate_limiter::OUTPUT_TOKEN_LIMIT, time.timing()));
  }

  static const char* path(LlmProvider which) {
    return which == LlmProvider::Anthropic ? kAnthropicPath : kOpenRouterPath;
  }

  kit::ScopedEnv env;
  kit::FakeHttpServer provider;
  FakeTime time;
  std::shared_ptr<quorrel::services::storage::StorageCache> store;
};

TEST_F(StoryAnalyzerTest, AnthropicRequestCarriesTheKeyAndTheBodyInItsOrder) {
  provider.on("POST", kAnthropicPath, kit::Reply::json(200, anthropic_reply("the answer", "end_turn", 120, 30)));
  auto analyzer = client(LlmProvider::Anthropic);

  auto reply = analyzer.call_llm_public("be brief", "what?", 1024);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "the answer");

  auto requests = provider.requests_for("POST", kAnthropicPath);
  ASSERT_EQ(requests.size(), 1u);
  // The body is compared as text, not as parsed JSON, so the order of the fields counts. A json
  // object with sorted keys would put `max_tokens` before `model` and fail here.
  EXPECT_EQ(requests[0].body,
            R"({"model":"claude-sonnet-4-6","max_tokens":1024,"system":"be brief",)"
            R"("messages":[{"role":"user","content":"what?"}]})");
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-secret");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The limiter is charged with the counts the provider reported: one request, 120 tokens in, 30
  // out.
  EXPECT_EQ(analyzer.rate_limiter().current_usage(), (rate_limiter::CurrentUsage{1, 120, 30}));
  const auto snapshot = usage::snapshot();
  // 150 is input and output together, 120 + 30; the input is also kept on its own.
  EXPECT_EQ(snapshot.sonnet_tokens, 150u);
  EXPECT_EQ(snapshot.input_tokens, 120u);
}

// Work of a user who signed out stops: no request is sent on their key after it, and a reply
// that arrives after it counts no usage (that would write the store again).
TEST_F(StoryAnalyzerTest, StopReasonEndsCallsBeforeTheRequestAndBeforeCountingUsage) {
  struct Case {
    const char* name;
    int stop_on_ask;  // the ask of stop_reason (1: before the request, 2: after the reply) that stops
    std::size_t requests;
  };
  for (const Case& c : {Case{"signed out before the call", 1, 0}, Case{"signed out during the call", 2, 1}}) {
    SCOPED_TRACE(c.name);
    provider.on("POST", kAnthropicPath, kit::Reply::json(200, anthropic_reply("x", "end_turn", 100, 50)));
    // The server and the counters carry over from one case to the next, so only the differences
    // from these two values say anything.
    const auto before = provider.requests_for("POST", kAnthropicPath).size();
    const auto tokens_before = usage::snapshot().input_tokens;
    auto analyzer = client(LlmProvider::Anthropic);
    int asked = 0;
    analyzer.stop_reason = [&]() -> std::optional<std::string> {
      // In the first case the first ask already stops, so no request goes out. In the second the
      // first ask lets the request go and the second ask stops after the reply, so there is one
      // request but its 100 input tokens stay uncounted. `>=` keeps the answer the same for any
      // later ask.
      if (++asked >= c.stop_on_ask) return std::string("Stopped: the user who started this signed out");
      return std::nullopt;
    };
    auto reply = analyzer.call_llm_public("s", "u", 1024);
    ASSERT_FALSE(reply.ok());
    // The reason is passed on as the error message unchanged, so it has to be text fit to show.
    EXPECT_EQ(reply.error().message(), "Stopped: the user who started this signed out");
    EXPECT_EQ(provider.requests_for("POST", kAnthropicPath).size() - before, c.requests);
    EXPECT_EQ(usage::snapshot().input_tokens, tokens_before);
  }
}

TEST_F(StoryAnalyzerTest, OpenRouterRequestSendsTheSystemPromptAsAMessage) {
  provider.on("POST", kOpenRouterPath, kit::Reply::json(200, open_router_reply("routed", "stop", 7, 3)));
  auto analyzer = client(LlmProvider::OpenRouter);

  auto reply = analyzer.call_llm("sys", "user text", 256);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "routed");

  auto requests = provider.requests_for("POST", kOpenRouterPath);
  ASSERT_EQ(requests.size(), 1u);
  // There is no top-level `system` field as in the Anthropic body: the system prompt travels as
  // the first message, ahead of the user's.
  EXPECT_EQ(requests[0].body,
            R"({"model":"anthropic/claude-haiku-4.5","max_tokens":256,)"
            R"("messages":[{"role":"system","content":"sys"},{"role":"user","content":"user text"}]})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(requests[0].header("X-Title"), "Velk Code");
  EXPECT_FALSE(requests[0].header("HTTP-Referer").empty());
  // 7 + 3 tokens, filed under haiku because of the model's name, although the request went through
  // OpenRouter.
  EXPECT_EQ(usage::snapshot().haiku_tokens, 10u);
}

TEST_F(StoryAnalyzerTest, AnthropicOverloadBacksOffFiveTimesThenGivesUp) {
  // This single reply answers all the requests of the test, retries included.
  provider.on("POST", kAnthropicPath, kit::Reply(529, "overloaded"));
  auto analyzer = client(LlmProvider::Anthropic);
  kit::LogCapture log;

  auto reply = analyzer.call_llm_public("s", "u", 100);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "anthropic API overloaded after 5 retries");
  // Six requests: the first attempt and five retries.
  EXPECT_EQ(provider.requests_for("POST", kAnthropicPath).size(), 6u);
  // Each pause is twice the one before, starting from 30 seconds; the last attempt is followed by
  // the error and not by another pause.
  EXPECT_EQ(time.sleeps, (std::vector<double>{30, 60, 120, 240, 480}));
  auto backoffs = log.matching("anthropic API backoff");
  ASSERT_EQ(backoffs.size(), 5u);
  EXPECT_EQ(backoffs.front(), "anthropic API backoff — waiting 30s before retry 1/5");
  EXPECT_EQ(backoffs.back(), "anthropic API backoff — waiting 480s before retry 5/5");
  // Attempts that failed are charged neither to the rate limiter nor to the usage counters.
  EXPECT_EQ(analyzer.rate_limiter().current_usage().requests, 0u);
  EXPECT_EQ(usage::snapshot().sonnet_tokens, 0u);
}

TEST_F(StoryAnalyzerTest, ServerErrorOverloadRecoversAfterOneBackOff) {
  // Replies given as a list are served in order, one per request: the overload first, then the
  // success.
  provider.on("POST", kAnthropicPath,
              std::vector<kit::Reply>{kit::Reply(529), kit::Reply::json(200, anthropic_reply("late but fine"))});
  auto analyzer = client(LlmProvider::Anthropic);
  auto reply = analyzer.call_llm_public("s", "u", 100);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "late but fine");
  EXPECT_EQ(time.sleeps, (std::vector<double>{30}));
}

TEST_F(StoryAnalyzerTest, OpenRouterRateLimitWaitsAsRetryAfterSays) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<double> sleeps;  // empty: the call fails at once
  };
  // A whole number of seconds, with or without a plus sign, is obeyed up to and including 600.
  // Text that is no such number, an HTTP date among it, is treated like a missing header and gives
  // the first back-off step of 30 seconds. From 601 on the call fails without a pause, although a
  // success is waiting as the second reply.
  const std::vector<Case> cases = {
      {"seconds", {{"Retry-After", "7"}}, {7}},
      {"with a plus sign", {{"Retry-After", "+12"}}, {12}},
      {"the longest pause still waited for", {{"Retry-After", "600"}}, {600}},
      {"a word", {{"Retry-After", "soon"}}, {30}},
      {"an HTTP date", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, {30}},
      {"no header", {}, {30}},
      {"longer than ten minutes", {{"Retry-After", "601"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is shared by the cases, so the pauses of the previous one have to go first.
    time.sleeps.clear();
    provider.on("POST", kOpenRouterPath,
                std::vector<kit::Reply>{kit::Reply(429, R"({"error":{"message":"slow down"}})", c.headers),
                                        kit::Reply::json(200, open_router_reply("ok"))});
    auto analyzer = client(LlmProvider::OpenRouter);
    auto reply = analyzer.call_llm_public("s", "u", 100);
    EXPECT_EQ(time.sleeps, c.sleeps);
    if (c.sleeps.empty()) {
      ASSERT_FALSE(reply.ok());
      // The text after the status is the `message` inside the JSON error body, not the whole body.
      EXPECT_EQ(reply.error().message(), "OpenRouter API error (429 Too Many Requests): slow down");
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(*reply, "ok");
    }
  }
}

TEST_F(StoryAnalyzerTest, BackOffGrowsWithEachRetryOfOneCall) {
  provider.on("POST", kOpenRouterPath,
              std::vector<kit::Reply>{kit::Reply(429), kit::Reply(429), kit::Reply(429, "", {{"Retry-After", "3"}}),
                                      kit::Reply::json(200, open_router_reply("ok"))});
  auto analyzer = client(LlmProvider::OpenRouter);
  ASSERT_TRUE(analyzer.call_llm_public("s", "u", 100).ok());
  EXPECT_EQ(time.sleeps, (std::vector<double>{30, 60, 3}));
}

TEST_F(StoryAnalyzerTest, ReplyCutOffAtTheBudgetIsAskedAgainWithADoubledBudget) {
  struct Case {
    const char* name;
    LlmProvider which;
    std::uint32_t budget;
    // The `max_tokens` of each request in order; one element means the cut-off reply was not asked
    // for again.
    std::vector<std::uint32_t> sent;
    const char* answer;
  };
  // The second budget is twice the first, capped at 32768: 4096 gives 8192, while 20000 would give
  // 40000 and is cut to 32768. A call that starts at the ceiling has no room to grow, so it
  // succeeds with the partial text.
  const std::vector<Case> cases = {
      {"anthropic 4096", LlmProvider::Anthropic, 4096, {4096, 8192}, "whole"},
      {"anthropic 20000", LlmProvider::Anthropic, 20000, {20000, 32768}, "whole"},
      {"anthropic at the ceiling", LlmProvider::Anthropic, 32768, {32768}, "partial"},
      {"openrouter 4096", LlmProvider::OpenRouter, 4096, {4096, 8192}, "whole"},
      {"openrouter at the ceiling", LlmProvider::OpenRouter, 32768, {32768}, "partial"},
  };
  std::uint64_t tokens_before = usage::snapshot().input_tokens;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case starts without requests, and the reply that a ceiling case leaves unused
    // goes away with it. The addresses must be set again before the client is built, since the new
    // server has its own.
    kit::FakeHttpServer fresh;
    env.set("VELK_ANTHROPIC_URL", fresh.url());
    env.set("VELK_OPENROUTER_URL", fresh.url());
    if (c.which == LlmProvider::Anthropic) {
      fresh.on("POST", kAnthropicPath,
               std::vector<kit::Reply>{kit::Reply::json(200, anthropic_reply("partial", "max_tokens", 100, 1)),
                                       kit::Reply::json(200, anthropic_reply("whole", "end_turn", 100, 1))});
    } else {
      fresh.on("POST", kOpenRouterPath,
               std::vector<kit::Reply>{kit::Reply::json(200, open_router_reply("partial", "length", 100, 1)),
                                       kit::Reply::json(200, open_router_reply("whole", "stop", 100, 1))});
    }
    kit::LogCapture log;
    auto analyzer = client(c.which);
    auto reply = analyzer.call_llm_public("s", "u", c.budget);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(*reply, c.answer);

    std::vector<std::uint32_t> sent;
    for (const auto& r : fresh.requests()) {
      sent.push_back(r.json()["max_tokens"].get<std::uint32_t>());
    }
    EXPECT_EQ(sent, c.sent);
    // The cut-off reply counts as well as the whole one.
    EXPECT_EQ(usage::snapshot().input_tokens - tokens_before, 100u * c.sent.size());
    // Moves the baseline on, so that the next case counts its own tokens alone.
    tokens_before = usage::snapshot().input_tokens;
    // The number of requests decides which log line is due: at the ceiling the note about
    // salvaging the partial text, otherwise one note for the one repeated request.
    if (c.sent.size() == 1) {
      EXPECT_EQ(log.count("Response truncated even at 32768 max_tokens — falling back to partial-response salvage"),
                1u);
    } else {
      EXPECT_EQ(log.count("Response truncated at "), 1u);
    }
  }
}

TEST_F(StoryAnalyzerTest, ProviderFailuresReadAsFixedTexts) {
  struct Case {
    const char* name;
    LlmProvider which;
    kit::Reply reply;
    std::string error;
  };
  // A body with an `error.message` is cut down to that message; any other error body is quoted
  // whole, even when it is empty. OpenRouter's 401 and 402 ignore the body and give advice
  // instead. Anthropic's 429 is an ordinary error, while OpenRouter's is waited for in the tests
  // above. Among the successes, a null `content` is unreadable though a missing one is accepted
  // below, and text after the JSON spoils the whole reply.
  const std::vector<Case> cases = {
      {"anthropic error message", LlmProvider::Anthropic,
       kit::Reply(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad model"}})"),
       "Anthropic API error (400 Bad Request): bad model"},
      {"anthropic 401 is an ordinary error", LlmProvider::Anthropic, kit::Reply(401, "denied"),
       "Anthropic API error (401 Unauthorized): denied"},
      {"anthropic 429 is not retried", LlmProvider::Anthropic, kit::Reply(429, "{\"error\":{}}"),
       "Anthropic API error (429 Too Many Requests): {\"error\":{}}"},
      {"empty error body", LlmProvider::Anthropic, kit::Reply(500, ""),
       "Anthropic API error (500 Internal Server Error): "},
      {"anthropic unreadable success", LlmProvider::Anthropic, kit::Reply(200, R"({"content":[]})"),
       "Failed to parse Anthropic API response"},
      {"openrouter bad key", LlmProvider::OpenRouter, kit::Reply(401, "{}"),
       "Invalid OpenRouter API key. Update it in Velk Code settings."},
      {"openrouter credits", LlmProvider::OpenRouter, kit::Reply(402, "{}"),
       "OpenRouter credits exhausted. Top up at https://openrouter.ai/settings/credits — your progress is "
       "checkpointed; re-run to resume, only the remaining stories cost credits."},
      {"openrouter server error", LlmProvider::OpenRouter, kit::Reply(502, R"({"error":{"message":"upstream"}})"),
       "OpenRouter API error (502 Bad Gateway): upstream"},
      {"openrouter no choices", LlmProvider::OpenRouter, kit::Reply(200, R"({"choices":[]})"),
       "OpenRouter returned no choices (upstream model may have timed out)"},
      {"openrouter null content", LlmProvider::OpenRouter,
       kit::Reply(200, R"({"choices":[{"message":{"content":null}}]})"), "Failed to parse OpenRouter API response"},
      {"trailing garbage", LlmProvider::OpenRouter,
       kit::Reply(200, R"({"choices":[{"message":{"content":"x"}}]} extra)", {{"Content-Type", "application/json"}}),
       "Failed to parse OpenRouter API response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider.on("POST", path(c.which), c.reply);
    auto analyzer = client(c.which);
    auto reply = analyzer.call_llm_public("s", "u", 100);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), c.error);
    // None of these failures is retried, so the fake clock must not have been slept on.
    EXPECT_TRUE(time.sleeps.empty());
    // A reply that arrived with status 200 but could not be parsed is not charged to the limiter
    // either.
    EXPECT_EQ(analyzer.rate_limiter().current_usage().requests, 0u);
  }
  // Checked once after the loop, since the counters add up over the cases and one stray count
  // would remain visible.
  EXPECT_EQ(usage::snapshot().input_tokens, 0u);
}

TEST_F(StoryAnalyzerTest, OddButReadableRepliesSucceed) {
  // No text block: empty text. No usage on OpenRouter: nothing to count.
  provider.on("POST", kAnthropicPath,
              kit::Reply(200, R"({"content":[],"stop_reason":null,"usage":{"input_tokens":4,"output_tokens":0}})"));
  // The message has no `content` at all, which reads as empty text; an explicit null is a parse
  // failure in the table above.
  provider.on("POST", kOpenRouterPath, kit::Reply(200, R"({"choices":[{"message":{}}]})"));
  auto anthropic = client(LlmProvider::Anthropic);
  auto reply = anthropic.call_llm_public("s", "u", 100);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "");

  auto open_router = client(LlmProvider::OpenRouter);
  reply = open_router.call_llm_public("s", "u", 100);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "");
  // The request is still charged without any token counts, so the limit on requests holds for
  // replies that report no usage.
  EXPECT_EQ(open_router.rate_limiter().current_usage(), (rate_limiter::CurrentUsage{1, 0, 0}));
  EXPECT_EQ(usage::snapshot().haiku_tokens, 0u);
}

TEST_F(StoryAnalyzerTest, NoServerListeningIsAConnectFailure) {
  // The server is started to obtain a free port and destroyed at the end of the block, which
  // leaves an address where nothing listens.
  std::string closed_url;
  {
    kit::FakeHttpServer gone;
    closed_url = gone.url();
  }
  env.set("VELK_ANTHROPIC_URL", closed_url);
  env.set("VELK_OPENROUTER_URL", closed_url);
  auto reply = client(LlmProvider::Anthropic).call_llm_public("s", "u", 100);
  ASSERT_FALSE(reply.ok());
  // `rfind` with position 0 tests for a prefix. The rest of the message describes the connection
  // error, so the test leaves it open.
  EXPECT_EQ(reply.error().message().rfind("Failed to connect to Anthropic API: ", 0), 0u) << reply.error().message();
  reply = client(LlmProvider::OpenRouter).call_llm_public("s", "u", 100);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message().rfind("Failed to connect to OpenRouter: ", 0), 0u) << reply.error().message();
  // A failed connection is reported at once; the back-off is kept for overload and rate-limit
  // replies.
  EXPECT_TRUE(time.sleeps.empty());
}

TEST_F(StoryAnalyzerTest, CallsWaitForTheRateLimitWindow) {
  provider.on("POST", kAnthropicPath, kit::Reply::json(200, anthropic_reply("ok")));
  // Two requests a minute.
  auto analyzer = client(LlmProvider::Anthropic, rate_limiter::RateLimiter(2, 1'000'000, 1'000'000, time.timing()));
  kit::LogCapture log;
  ASSERT_TRUE(analyzer.call_llm_public("s", "u", 100).ok());
  ASSERT_TRUE(analyzer.call_llm_public("s", "u", 100).ok());
  // Two calls fill the window exactly, and reaching the limit does not yet cost a pause; the next
  // call does.
  EXPECT_TRUE(time.sleeps.empty());
  ASSERT_TRUE(analyzer.call_llm_public("s", "u", 100).ok());
  ASSERT_EQ(time.sleeps.size(), 1u);
  // The fake clock has not moved since the first call, so the full 60 seconds are still to be
  // waited, plus a tenth of a second on top. The comparison allows for rounding in the fractional
  // seconds.
  EXPECT_NEAR(time.sleeps[0], 60.1, 1e-6);
  // `3/2` counts the request about to be sent, not just the two already made.
  EXPECT_EQ(log.matching("Rate limit:"), std::vector<std::string>{"Rate limit: waiting 60.1s (RPM 3/2)"});
  // The third call is delayed and not dropped: all three reach the provider.
  EXPECT_EQ(provider.requests_for("POST", kAnthropicPath).size(), 3u);
}

TEST_F(StoryAnalyzerTest, PromptsAreLookedUpByExactName) {
  // Prompts are handed over when the client is built and looked up by key; the text returned is
  // the last member of the entry.
  StoryAnalyzer analyzer("m", LlmProvider::Anthropic, "k", {{"infer-pass1", PromptEntry{"p1", 3, "group the commits"}}},
                         rate_limiter::RateLimiter());
  auto prompt = analyzer.get_prompt("infer-pass1");
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(*prompt, "group the commits");
  // The lookup is sensitive to letter case, and a missing name is an error that quotes the name as
  // asked, not an empty prompt.
  auto missing = analyzer.get_prompt("Infer-Pass1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Missing prompt: Infer-Pass1. Fetch prompts from API first.");
}

TEST_F(StoryAnalyzerTest, ClientFollowsTheCredentialsOfItsTask) {
  // The members are the key, the provider and the model, in this order.
  quorrel::services::api::LlmCredentials credentials{"sk-or", LlmProvider::OpenRouter, "anthropic/claude-sonnet-4.6"};
  provider.on("POST", kOpenRouterPath, kit::Reply::json(200, open_router_reply("ok")));
  // No limiter is passed here, so this client does not run on the test's fake clock; a single call
  // that succeeds at once has no need to wait.
  auto analyzer = StoryAnalyzer::from_credentials(credentials);
  EXPECT_EQ(analyzer.model(), "anthropic/claude-sonnet-4.6");
  ASSERT_TRUE(analyzer.call_llm_public("s", "u", 64).ok());
  // That the request is found under OpenRouter's path with a bearer header shows that provider and
  // key both came from the credentials.
  EXPECT_EQ(provider.requests_for("POST", kOpenRouterPath).at(0).header("Authorization"), "Bearer sk-or");
}

}  // namespace
