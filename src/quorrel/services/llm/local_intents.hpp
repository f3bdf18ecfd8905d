// Intents proposed for uncommitted changes by the local model server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorrel/services/llm/ollama.hpp"
#include "support/record.hpp"

// Proposed intents for uncommitted changes, asked of the local model server: the changed
// files go into one prompt, the model groups their added lines into intents.
namespace quorrel::services::llm::local_intents {

// Input records: the structured diff of one file, as the front end sends it.
struct DiffLine {
  std::string type;  // "add", "del"; anything else is an unchanged line
  std::string content;
  std::optional<std::uint32_t> new_line_no;
  std::optional<std::uint32_t> old_line_no;
  static const support::record::Spec& record_spec();
};

struct DiffHunk {
  std::uint32_t old_start = 0;
  std::uint32_t old_lines = 0;
  std::uint32_t new_start = 0;
  std::uint32_t new_lines = 0;
  std::optional<std::string> context;
  std::vector<DiffLine> lines;
  static const support::record::Spec& record_spec();
};

struct DiffFile {
  std::string path;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::vector<DiffHunk> hunks;
  static const support::record::Spec& record_spec();
};

struct ExistingIntentContext {
  std::string id;
  std::string title;
  std::string description;
  std::string template_type;
  std::string status;
  static const support::record::Spec& record_spec();
};

// Lines of one file that belong together, as the model names them.
struct SuggestedBlock {
  std::string file_path;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::string reason;
  static const support::record::Spec& record_spec();
  bool operator==(const SuggestedBlock&) const = default;
};

struct IntentSuggestion {
  std::string id;
  std::string title;
  std::string description;
  std::string template_type;
  double confidence = 0;
  std::vector<SuggestedBlock> blocks;
  std::string reasoning;
  std::optional<std::string> existing_intent_id;
  static const support::record::Spec& record_spec();
};

// The command's answer: the first four keys on success, only success and error on failure.
struct SuggestIntentsResult {
  bool success = false;
  std::optional<std::vector<IntentSuggestion>> suggestions;
  std::optional<std::vector<SuggestedBlock>> unassigned_blocks;
  std::optional<std::uint64_t> total_blocks;
  std::optional<std::string> error;
  static const support::record::Spec& record_spec();

  static SuggestIntentsResult failure(std::string error);
};

// An item of the "intent:progress" event. Nothing sends one today: a suggestion's whole
// outcome travels in the command's answer.
struct StreamProgress {
  std::string phase;
  std::string thinking_text;
  std::optional<std::vector<IntentSuggestion>> suggestions;
  std::optional<std::vector<SuggestedBlock>> unassigned_blocks;
  std::optional<std::uint64_t> total_blocks;
  std::optional<std::string> error;
  static const support::record::Spec& record_spec();
};

// Suggestions and unassigned blocks read from the model's answer.
struct ParsedResponse {
  std::vector<IntentSuggestion> suggestions;
  std::vector<SuggestedBlock> unassigned_blocks;
};

class LocalIntentService {
 public:
  explicit LocalIntentService(ollama::OllamaService& ollama) : ollama_(ollama) {}

  SuggestIntentsResult suggest_intents(const std::vector<DiffFile>& diff_files,
                                       const std::optional<std::vector<ExistingIntentContext>>& existing) const;

  static std::string format_diffs_for_prompt(const std::vector<DiffFile>& diff_files);
  static std::string format_existing_intents(const std::optional<std::vector<ExistingIntentContext>>& existing);
  static std::string build_prompt(std::string_view code_changes,
                                  const std::optional<std::vector<ExistingIntentContext>>& existing);
  // The answer read as JSON, or "JSON parse error: ...".
  static std::variant<ParsedResponse, std::string> parse_response(std::string_view reply);

 private:
  ollama::OllamaService& ollama_;
};

// The whole command: configuration from the environment, a fresh client, the suggestion.
// Every failure is inside the result.
SuggestIntentsResult suggest_intents_local(const std::vector<DiffFile>& diff_files,
                                           const std::optional<std::vector<ExistingIntentContext>>& existing);

// A fresh 10-character id from the URL-safe alphabet, drawn from the system's secure source.
std::string new_suggestion_id();

}  // namespace quorrel::services::llm::local_intents
