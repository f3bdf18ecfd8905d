// Client of a local Ollama-style model server: version probe, models, chat completion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

// A client of a model server on the developer's own machine that speaks the Ollama
// interface: version probe, installed models, OpenAI-style chat completion. No key, no
// retries, no rate limit, no usage counting.
namespace quorrel::services::llm::ollama {

inline constexpr const char* DEFAULT_URL = "http://localhost:11434";
inline constexpr const char* DEFAULT_MODEL = "codellama:13b";
inline constexpr std::uint64_t DEFAULT_TIMEOUT_MS = 120000;
inline constexpr float DEFAULT_TEMPERATURE = 0.2f;

// Read from VELK_OLLAMA_URL, VELK_LLM_MODEL, VELK_LLM_TIMEOUT and VELK_LLM_TEMPERATURE; a
// value that is missing or does not read takes the default.
struct OllamaConfig {
  std::string url = DEFAULT_URL;  // used verbatim: paths are appended as they are
  std::string model = DEFAULT_MODEL;
  std::uint64_t timeout_ms = DEFAULT_TIMEOUT_MS;
  float temperature = DEFAULT_TEMPERATURE;

  static OllamaConfig from_env();
};

struct OllamaError {
  enum class Kind { NotRunning, ModelNotFound, Timeout, RequestFailed, InvalidResponse };
  Kind kind = Kind::RequestFailed;
  std::string detail;  // the model name, or the failure's text

  std::string display() const;
};

// The reply text or the failure.
using ChatResult = std::variant<std::string, OllamaError>;

class OllamaService {
 public:
  // Throws only when the HTTP client cannot be built.
  explicit OllamaService(OllamaConfig config);
  ~OllamaService();
  OllamaService(const OllamaService&) = delete;
  OllamaService& operator=(const OllamaService&) = delete;

  // True when the server answers its version probe with a 2xx status.
  bool is_available() const;
  // True when the configured model, or another tag of it, is installed.
  bool has_model() const;
  // The model's answer to one user message.
  ChatResult chat(const std::string& prompt) const;

  const OllamaConfig& config() const { return config_; }

 private:
  struct Http;
  OllamaConfig config_;
  std::unique_ptr<Http> http_;
};

}  // namespace quorrel::services::llm::ollama
