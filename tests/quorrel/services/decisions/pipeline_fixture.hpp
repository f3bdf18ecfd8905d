// Test fixture for the decision pipeline: a signed-in fake cloud and a fake model provider.
#pragma once

// The capture pipeline's surroundings: a signed-in cloud client against a fake cloud, and a
// fake model provider (Anthropic messages) reached through its base-address setting.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"

namespace pipeline_test {

using nlohmann::json;

inline kit::Reply model_reply(const std::string& text) {
  return kit::Reply::json(200, {{"id", "msg_1"},
                                {"content", json::array({{{"type", "text"}, {"text", text}}})},
                                {"stop_reason", "end_turn"},
                                {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
}

inline std::string decisions_reply(const json& decisions) { return json{{"decisions", decisions}}.dump(); }

class PipelineTest : public cloud_test::CloudTest {
 protected:
  void SetUp() override {
    cloud_test::CloudTest::SetUp();
    env.set("VELK_ANTHROPIC_URL", provider.url());
    sign_in();
    EXPECT_TRUE(store->write([](json& root) { root["userSettings"] = {{"anthropicApiKey", "sk-test"}}; }).ok());
  }

  // A store of captured decisions that knows the client's sign-ins, as the engine wires it.
  std::shared_ptr<quorrel::services::decisions::ephemeral_store::EphemeralStore> new_ephemeral_store() const {
    return std::make_shared<quorrel::services::decisions::ephemeral_store::EphemeralStore>(
        [api = api] { return api->session_generation(); });
  }

  // The user prompts the provider received, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& r : provider.requests_for("POST", "/v1/messages")) {
      out.push_back(r.json()["messages"][0]["content"].get<std::string>());
    }
    return out;
  }


 public:
  static quorrel::services::decisions::ephemeral_store::EphemeralDecision captured(const std::string& summary,
                                                                        std::vector<std::string> thoughts = {}) {
    auto d = quorrel::services::decisions::ephemeral_store::EphemeralDecision::make(
        "s1", quorrel::services::decisions::DecisionType::Tradeoff, summary, "because");
    d.source_thought_ids = std::move(thoughts);
    return d;
  }


 protected:
  kit::ScopedEnv env;
  kit::FakeHttpServer provider;
};

}  // namespace pipeline_test
