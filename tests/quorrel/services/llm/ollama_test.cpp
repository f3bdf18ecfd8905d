// Tests of the local model server client: configuration, probes, models, chat and failures.
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/llm/ollama.hpp"

namespace {

namespace ollama = quorrel::services::llm::ollama;

using nlohmann::json;
using ollama::OllamaConfig;
using ollama::OllamaError;
using ollama::OllamaService;

// Every test gets its own fake server and starts with the four variables unset. The client reads
// its settings when it is built, so a test sets variables first and calls service() or
// chat_error() afterwards.
class OllamaTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    // A value left in the shell that runs the tests would otherwise replace the defaults expected
    // below, such as codellama:13b in the chat request body.
    for (const char* name : {"VELK_OLLAMA_URL", "VELK_LLM_MODEL", "VELK_LLM_TIMEOUT", "VELK_LLM_TEMPERATURE"}) {
      env.unset(name);
    }
  }

  // Overwrites VELK_OLLAMA_URL on each call, so a test that needs another address has to build
  // OllamaService directly.
  OllamaService service() {
    env.set("VELK_OLLAMA_URL", server.url());
    return OllamaService(OllamaConfig::from_env());
  }

  // Reduces a chat to one string. A chat that succeeds comes back as "<answered: ...>", so a
  // failed comparison shows the reply instead of a bad variant access.
  std::string chat_error(const std::string& prompt = "hi") {
    auto s = service();
    auto reply = s.chat(prompt);
    const auto* error = std::get_if<OllamaError>(&reply);
    return error != nullptr ? error->display() : "<answered: " + std::get<std::string>(reply) + ">";
  }

  kit::ScopedEnv env;
  kit::FakeHttpServer server;
};

TEST_F(OllamaTest, ConfigurationComesFromTheEnvironmentWithDefaults) {
  auto defaults = OllamaConfig::from_env();
  EXPECT_EQ(defaults.url, "http://localhost:11434");
  EXPECT_EQ(defaults.model, "codellama:13b");
  EXPECT_EQ(defaults.timeout_ms, 120000u);
  EXPECT_FLOAT_EQ(defaults.temperature, 0.2f);

  // The address is kept exactly as written, with its outer spaces and the final slash.
  env.set("VELK_OLLAMA_URL", " http://127.0.0.1:9/ ");
  env.set("VELK_LLM_MODEL", "llama3");
  auto verbatim = OllamaConfig::from_env();
  EXPECT_EQ(verbatim.url, " http://127.0.0.1:9/ ");
  EXPECT_EQ(verbatim.model, "llama3");

  // The whole text must be an unsigned 64-bit decimal number, with a leading plus allowed.
  // 18446744073709551615 is the largest such value, so one more overflows and gives the default
  // 120000, as do a sign alone, a space or a unit.
  const std::vector<std::pair<std::string, std::uint64_t>> timeouts = {
      {"5000", 5000}, {"+5000", 5000}, {"-1", 120000}, {" 5000", 120000}, {"5s", 120000},
      {"", 120000},   {"+", 120000},   {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 120000}};
  for (const auto& [text, expected] : timeouts) {
    SCOPED_TRACE(text);
    env.set("VELK_LLM_TIMEOUT", text);
    EXPECT_EQ(OllamaConfig::from_env().timeout_ms, expected);
  }

  // Exponents and negative numbers are taken without a range check, so "-3" stays -3. A leading
  // space, hexadecimal or empty text gives the default 0.2.
  const std::vector<std::pair<std::string, float>> temperatures = {
      {"1.5", 1.5f}, {"abc", 0.2f}, {"1e-1", 0.1f}, {"-3", -3.0f}, {" 1", 0.2f}, {"0x1p1", 0.2f}, {"", 0.2f}};
  for (const auto& [text, expected] : temperatures) {
    SCOPED_TRACE(text);
    env.set("VELK_LLM_TEMPERATURE", text);
    EXPECT_FLOAT_EQ(OllamaConfig::from_env().temperature, expected);
  }
}

TEST_F(OllamaTest, AvailabilityIsAnySuccessOfTheVersionProbe) {
  server.on("GET", "/api/version", kit::Reply(200, R"({"version":"0.5.1"})"));
  EXPECT_TRUE(service().is_available());
  // A later reply for the same route takes the place of the earlier one, which the loops below
  // rely on too.
  server.on("GET", "/api/version", kit::Reply(503, "starting"));
  EXPECT_FALSE(service().is_available());

  // The inner server lives only to the end of the block, so its address is a real one at which
  // nothing listens any more. That gives a failed connection instead of an HTTP error.
  std::string closed;
  {
    kit::FakeHttpServer gone;
    closed = gone.url();
  }
  env.set("VELK_OLLAMA_URL", closed);
  EXPECT_FALSE(OllamaService(OllamaConfig::from_env()).is_available());
}

TEST_F(OllamaTest, PathsAreAppendedToTheBaseAddressAsTheyAre) {
  // The base ends in a slash and the path begins with one, so the request really asks for
  // "//api/version"; the client does not join the two.
  server.on("GET", "//api/version", kit::Reply(200, "{}"));
  env.set("VELK_OLLAMA_URL", server.url() + "/");
  EXPECT_TRUE(OllamaService(OllamaConfig::from_env()).is_available());
  EXPECT_EQ(server.requests().at(0).path, "//api/version");
}

TEST_F(OllamaTest, ModelCountsAsInstalledUnderAnyOfItsTags) {
  struct Case {
    std::string configured;
    std::string reply;
    bool present;
  };
  // With a tag configured, another tag of the same name is enough: codellama:7b serves for
  // codellama:13b. A bare "codellama" does not, nor does codellama2, whose name only begins alike.
  // Without a tag, both "llama3" and "llama3:latest" count. An unreadable list means not
  // installed.
  const std::vector<Case> cases = {
      {"codellama:13b", R"({"models":[{"name":"codellama:13b"}]})", true},
      {"codellama:13b", R"({"models":[{"name":"codellama:7b","size":1}]})", true},
      {"codellama:13b", R"({"models":[{"name":"codellama:latest"}]})", true},
      {"codellama:13b", R"({"models":[{"name":"codellama"},{"name":"codellama2:13b"}]})", false},
      {"llama3", R"({"models":[{"name":"llama3"}]})", true},
      {"llama3", R"({"models":[{"name":"llama3:latest"}]})", true},
      {"llama3", R"({"other":[]})", false},
      {"llama3", R"({"models":[{"model":"llama3"}]})", false},
      {"llama3", "not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + " " + c.reply);
    env.set("VELK_LLM_MODEL", c.configured);
    server.on("GET", "/api/tags", kit::Reply(200, c.reply));
    EXPECT_EQ(service().has_model(), c.present);
  }
  // The model is still llama3 from the last case and the body lists it, so only the status 500
  // makes the answer false.
  server.on("GET", "/api/tags", kit::Reply(500, R"({"models":[{"name":"llama3"}]})"));
  EXPECT_FALSE(service().has_model());
}

TEST_F(OllamaTest, ChatSendsOneUserMessageAndAnswersTheFirstChoice) {
  server.on("POST", "/v1/chat/completions",
            kit::Reply(200, R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":" text \n"}},)"
                            R"({"message":{"content":"second"}}],"usage":{}})"));
  auto s = service();
  auto reply = s.chat("group these");
  ASSERT_TRUE(std::holds_alternative<std::string>(reply)) << std::get<OllamaError>(reply).display();
  // The content comes back untrimmed, with its leading space and line break.
  EXPECT_EQ(std::get<std::string>(reply), " text \n");

  auto requests = server.requests_for("POST", "/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  // Compared as text, so the key order counts, and so does the way the number is written: the
  // float 0.2 widened to a double would print as 0.20000000298023224.
  EXPECT_EQ(requests[0].body,
            R"({"model":"codellama:13b","messages":[{"role":"user","content":"group these"}],)"
            R"("temperature":0.2,"stream":false})");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
}

TEST_F(OllamaTest, ChatFailuresReadAsTheirTexts) {
  struct Case {
    const char* name;
    kit::Reply reply;
    std::string display;
  };
  // An empty display means that only the prefix "Invalid response: " is compared, because the rest
  // of the message is left open here.
  const std::vector<Case> cases = {
      {"server error", kit::Reply(500, "boom"), "Request failed: HTTP 500 Internal Server Error: boom"},
      {"no choices", kit::Reply(200, R"({"choices":[]})"), "Invalid response: No response content"},
      {"null content", kit::Reply(200, R"({"choices":[{"message":{"content":null}}]})"), ""},
      {"not a chat reply", kit::Reply(200, "<html>"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("POST", "/v1/chat/completions", c.reply);
    const auto display = chat_error();
    if (c.display.empty()) {
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      EXPECT_EQ(display.rfind("Invalid response: ", 0), 0u) << display;
    } else {
      EXPECT_EQ(display, c.display);
    }
  }
}

TEST_F(OllamaTest, ChatThatOutlastsItsTimeOutSaysTheDiffMayBeTooLarge) {
  // The limit of 200 ms runs out long before the reply, which is held back for 30 seconds. It must
  // be set before chat_error() builds the service.
  env.set("VELK_LLM_TIMEOUT", "200");
  server.on("POST", "/v1/chat/completions", kit::Reply(200, R"({"choices":[]})", {}, std::chrono::seconds(30)));
  EXPECT_EQ(chat_error(), "Request timed out. Diff may be too large for local processing.");

  std::string closed;
  {
    kit::FakeHttpServer gone;
    closed = gone.url();
  }
  env.set("VELK_OLLAMA_URL", closed);
  auto reply = OllamaService(OllamaConfig::from_env()).chat("hi");
  ASSERT_TRUE(std::holds_alternative<OllamaError>(reply));
  // A refused connection is reported as a failed request, not with the text about a large diff.
  EXPECT_EQ(std::get<OllamaError>(reply).display().rfind("Request failed: ", 0), 0u);
}

}  // namespace
