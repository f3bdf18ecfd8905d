// Test fixture: a scripted fake model provider, a signed prompt catalogue and a client.
#pragma once

// A fake model provider whose replies are computed per task from the request, a signed
// prompt catalogue for the fake cloud, and a model client aimed at the fake provider.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "kit/env.hpp"
#include "kit/signing_key.hpp"
#include "kit/fake_http.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "support/crypto.hpp"

namespace model_test {

using nlohmann::json;

// The kit's throw-away key, with the cloud's catalogue signed by it.
class SigningKey : public kit::SigningKey {
 public:
  // The cloud's reply to GET /prompts: every named prompt's system text is its own name. The
  // prompts every catalogue must hold are added.
  json catalogue(const std::vector<std::string>& names, std::uint32_t version = 1) const {
    json entries = json::object();
    for (const char* n : {"infer-pass1", "infer-pass2", "evolve-edges"}) entries[n] = {{"id", n}, {"version", 1}, {"system", n}};
    for (const auto& n : names) entries[n] = {{"id", n}, {"version", version}, {"system", n}};
    const std::string text = entries.dump();
    return {{"signed", text}, {"signature", support::crypto::base64_encode(sign(text))}, {"keyId", 2}};
  }
};

inline kit::Reply model_reply(const std::string& text) {
  return kit::Reply::json(200, {{"id", "msg_1"},
                                {"content", json::array({{{"type", "text"}, {"text", text}}})},
                                {"stop_reason", "end_turn"},
                                {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
}

// The fake provider: each call goes to the script of its system prompt (the prompt's name),
// which sees the user message and answers the reply text. Calls are logged.
class FakeModel {
 public:
  using Script = std::function<std::string(const std::string& user_message)>;

  FakeModel() {
    server.on("POST", "/v1/messages", [this](const kit::Request& r) {
      const json body = r.json();
      const std::string system = body.value("system", "");
      const std::string user = body["messages"][0]["content"].get<std::string>();
      Script script;
      {
        std::lock_guard lock(mu_);
        calls_.push_back({system, user});
        if (auto it = scripts_.find(system); it != scripts_.end()) script = it->second;
      }
      if (!script) return kit::Reply::json(500, {{"error", {{"message", "no script for " + system}}}});
      return model_reply(script(user));
    });
  }

  void on(const std::string& prompt, Script script) {
    std::lock_guard lock(mu_);
    scripts_[prompt] = std::move(script);
  }

  // The user messages sent under one prompt, in order.
  std::vector<std::string> calls(const std::string& prompt) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [s, u] : calls_) {
      if (s == prompt) out.push_back(u);
    }
    return out;
  }

  // A client aimed at this provider, with every prompt of `names` in its catalogue.
  quorrel::services::inference::analyzer::StoryAnalyzer analyzer(const std::vector<std::string>& names) {
    env.set("VELK_ANTHROPIC_URL", server.url());
    quorrel::services::inference::analyzer::Prompts prompts;
    for (const auto& n : names) prompts[n] = quorrel::services::api::PromptEntry{n, 1, n};
    quorrel::services::api::LlmCredentials credentials{"sk-test", quorrel::services::api::LlmProvider::Anthropic,
                                                       "claude-sonnet-4-6"};
    return quorrel::services::inference::analyzer::StoryAnalyzer::from_credentials(credentials, std::move(prompts));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<std::pair<std::string, std::string>> calls_;

 public:
  // After what its handler touches, so the server's threads are gone before it goes.
  kit::FakeHttpServer server;
  kit::ScopedEnv env;
};

}  // namespace model_test
