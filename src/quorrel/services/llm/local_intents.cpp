// Intent suggestions from the local model: diff records, prompt text, answer parsing.
#include "quorrel/services/llm/local_intents.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/ids.hpp"
#include "support/llm_json.hpp"
#include "support/text.hpp"

namespace quorrel::services::llm::local_intents {

namespace record = support::record;

// Asks a local model to group the hunks of a diff into intents and returns its proposals as a
// result record. The record_spec functions tie C++ members to the camelCase keys used in JSON,
// both for the records exchanged with the caller and for the model's reply. suggest_intents drives
// the work: it counts hunks, renders the diff and existing intents into a prompt, checks the
// server and the model, sends the chat and parses the reply. Replies are first read into private
// types without an id, then copied into public suggestions that have one. Failures along this path
// become a result carrying an error text.
const record::Spec& DiffLine::record_spec() {
  using R = DiffLine;
  // Built on the first call and shared afterwards, which is why a reference can be returned; C++
  // makes this initialisation thread-safe. The strings are the outside names, so renaming a member
  // leaves the JSON unchanged, but changing a string does not.
  static const record::Spec spec{"DiffLine", {record::field<&R::type>("type"),
                                              record::field<&R::content>("content"),
                                              record::field<&R::new_line_no>("newLineNo"),
                                              record::field<&R::old_line_no>("oldLineNo")}};
  return spec;
}

const record::Spec& DiffHunk::record_spec() {
  using R = DiffHunk;
  static const record::Spec spec{"DiffHunk", {record::field<&R::old_start>("oldStart"),
                                              record::field<&R::old_lines>("oldLines"),
                                              record::field<&R::new_start>("newStart"),
                                              record::field<&R::new_lines>("newLines"),
                                              record::field<&R::context>("context"),
                                              record::field<&R::lines>("lines")}};
  return spec;
}

const record::Spec& DiffFile::record_spec() {
  using R = DiffFile;
  static const record::Spec spec{"DiffFile", {record::field<&R::path>("path"),
                                              record::field<&R::additions>("additions"),
                                              record::field<&R::deletions>("deletions"),
                                              record::field<&R::hunks>("hunks")}};
  return spec;
}

const record::Spec& ExistingIntentContext::record_spec() {
  using R = ExistingIntentContext;
  // The status is part of the record although format_existing_intents does not put it into the
  // prompt.
  static const record::Spec spec{"ExistingIntentContext", {record::field<&R::id>("id"),
                                                           record::field<&R::title>("title"),
                                                           record::field<&R::description>("description"),
                                                           record::field<&R::template_type>("templateType"),
                                                           record::field<&R::status>("status")}};
  return spec;
}

const record::Spec& SuggestedBlock::record_spec() {
  using R = SuggestedBlock;
  // These keys must match the block shape spelled out in build_prompt, since the model's reply is
  // read through this same spec.
  static const record::Spec spec{"SuggestedBlock", {record::field<&R::file_path>("filePath"),
                                                    record::field<&R::start_line>("startLine"),
                                                    record::field<&R::end_line>("endLine"),
                                                    record::field<&R::reason>("reason")}};
  return spec;
}

const record::Spec& IntentSuggestion::record_spec() {
  using R = IntentSuggestion;
  static const record::Spec spec{"IntentSuggestion", {record::field<&R::id>("id"),
                                                      record::field<&R::title>("title"),
                                                      record::field<&R::description>("description"),
                                                      record::field<&R::template_type>("templateType"),
                                                      record::field<&R::confidence>("confidence"),
                                                      record::field<&R::blocks>("blocks"),
                                                      record::field<&R::reasoning>("reasoning"),
                                                      record::field<&R::existing_intent_id>("existingIntentId")}};
  return spec;
}

const record::Spec& SuggestIntentsResult::record_spec() {
  using R = SuggestIntentsResult;
  static const record::Spec spec{"SuggestIntentsResult",
                                 {record::field<&R::success>("success"),
                                  record::field<&R::suggestions>("suggestions"),
                                  record::field<&R::unassigned_blocks>("unassignedBlocks"),
                                  record::field<&R::total_blocks>("totalBlocks", record::usize),
                                  record::field<&R::error>("error")}};
  return spec;
}

// Sets only the error: success keeps its default of false, and the lists and the total stay absent
// rather than empty.
SuggestIntentsResult SuggestIntentsResult::failure(std::string error) {
  SuggestIntentsResult result;
  result.error = std::move(error);
  return result;
}

const record::Spec& StreamProgress::record_spec() {
  using R = StreamProgress;
  static const record::Spec spec{"StreamProgress",
                                 {record::field<&R::phase>("phase"),
                                  record::field<&R::thinking_text>("thinkingText"),
                                  record::field<&R::suggestions>("suggestions"),
                                  record::field<&R::unassigned_blocks>("unassignedBlocks"),
                                  record::field<&R::total_blocks>("totalBlocks", record::usize),
                                  record::field<&R::error>("error")}};
  return spec;
}

namespace {

// The model's answer.
struct LlmSuggestion {
  std::string title;
  std::string description;
  std::string template_type;
  double confidence = 0;
  std::vector<SuggestedBlock> blocks;
  std::string reasoning;
  // Filled only when the model assigns the changes to an intent that was listed in the prompt;
  // parse_response then uses it as the suggestion's id as well.
  std::optional<std::string> existing_intent_id;
  static const record::Spec& record_spec() {
    using R = LlmSuggestion;
    // The same keys as IntentSuggestion except "id", which the model is never asked for. A key
    // changed here must also change in the format text of build_prompt.
    static const record::Spec spec{"LlmSuggestion", {record::field<&R::title>("title"),
                                                     record::field<&R::description>("description"),
                                                     record::field<&R::template_type>("templateType"),
                                                     record::field<&R::confidence>("confidence"),
                                                     record::field<&R::blocks>("blocks"),
                                                     record::field<&R::reasoning>("reasoning"),
                                                     record::field<&R::existing_intent_id>("existingIntentId")}};
    return spec;
  }
};

// The outermost object of the reply. Only unassignedBlocks is marked as defaulted; suggestions
// carries no such mark.
struct LlmResponse {
  std::vector<LlmSuggestion> suggestions;
  std::vector<SuggestedBlock> unassigned_blocks;
  static const record::Spec& record_spec() {
    using R = LlmResponse;
    static const record::Spec spec{"LlmResponse",
                                   {record::field<&R::suggestions>("suggestions"),
                                    record::field<&R::unassigned_blocks>("unassignedBlocks", record::defaulted)}};
    return spec;
  }
};

// Holds 64 distinct characters, so each one drawn adds six bits and a ten-character id has 2^60
// possible values.
constexpr std::string_view kIdAlphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Supplies the total reported to the caller, with a hunk as the unit: two files with 2 and 3 hunks
// give 5. A file without hunks adds nothing, so a list of such files counts as no changes.
std::uint64_t count_hunks(const std::vector<DiffFile>& files) {
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.hunks.size();
  return total;
}

}  // namespace

std::string new_suggestion_id() {
  return support::ids::random_text(10, kIdAlphabet);
}

// Renders the files as text close to a unified diff, with new-file line numbers added. An added
// line "x = 1;" numbered 12 becomes "+[L12] x = 1;", and a deleted line without a new number
// becomes "- x = 1;".
std::string LocalIntentService::format_diffs_for_prompt(const std::vector<DiffFile>& diff_files) {
  std::string out;
  for (const auto& file : diff_files) {
    out += fmt::format("\n### File: {}\n", file.path);
    out += fmt::format("Changes: +{} -{}\n", file.additions, file.deletions);
    for (const auto& hunk : file.hunks) {
      if (hunk.context) out += fmt::format("\n#### {}\n", *hunk.context);
      out += fmt::format("@@ -{},{} +{},{} @@\n", hunk.old_start, hunk.old_lines, hunk.new_start, hunk.new_lines);
      for (const auto& line : hunk.lines) {
        // Types other than "add" and "del" get a space, the usual diff sign for an unchanged line.
        const char* prefix = line.type == "add" ? "+" : line.type == "del" ? "-" : " ";
        // The prompt tells the model to take startLine and endLine from these markers, so their
        // form must agree with the "[L##]" named there. Old line numbers are not shown, which
        // leaves a single numbering to quote from.
        const std::string marker = line.new_line_no ? fmt::format("[L{}]", *line.new_line_no) : std::string();
        out += fmt::format("{}{} {}\n", prefix, marker, line.content);
      }
    }
  }
  return out;
}

// Yields an empty string both when no list was given and when the list is empty; build_prompt
// relies on that emptiness to decide whether existing intents are mentioned at all.
std::string LocalIntentService::format_existing_intents(
    const std::optional<std::vector<ExistingIntentContext>>& existing) {
  if (!existing || existing->empty()) return {};
  std::string out = "\nEXISTING INTENTS (PREFER assigning to these when changes fit):\n";
  for (const auto& intent : *existing) {
    // The id stands first in brackets because the model has to copy it back, for example "- [a1]
    // Add login (feature): Adds a form".
    out += fmt::format("- [{}] {} ({}): {}\n", intent.id, intent.title, intent.template_type, intent.description);
  }
  out += "\nIMPORTANT: When changes fit an existing intent, include \"existingIntentId\" with the ID from above.\n";
  return out;
}

// Assembles the prompt in a fixed order: instructions, existing intents, output format, changes,
// and a last reminder to answer in JSON. The wording refers to the "diff changes below" and the
// "ID from above", so moving a section means rewording these references.
std::string LocalIntentService::build_prompt(std::string_view code_changes,
                                             const std::optional<std::vector<ExistingIntentContext>>& existing) {
  const std::string existing_section = format_existing_intents(existing);
  std::string prompt =
      "You are a code analysis assistant. Analyze code changes and group them into semantic \"intents\".\n"
      "\n"
      "INSTRUCTIONS:\n"
      "1. Read the diff changes below\n"
      "2. Group related changes into intents (cohesive units of work)\n"
      "3. Each intent needs: title (imperative mood), description, templateType, confidence, blocks, reasoning\n"
      "4. templateType must be: \"feature\", \"refactor\", or \"exploration\"\n"
      "5. Ungroupable changes go in unassignedBlocks\n"
      "6. Use line numbers from [L##] markers for startLine and endLine\n"
      "7. Only include lines that are additions (lines with + prefix)\n";
  prompt += existing_section;
  prompt +=
      "\nOUTPUT FORMAT (JSON only, no markdown, no explanations):\n"
      "{\n"
      "  \"suggestions\": [{\n";
  // The key is shown only when intents were listed; otherwise the model would be offered an id
  // field with nothing to choose from.
  if (!existing_section.empty()) prompt += "    \"existingIntentId\": \"optional ID if using existing intent\",\n";
  prompt +=
      "    \"title\": \"string\",\n"
      "    \"description\": \"string\",\n"
      "    \"templateType\": \"feature|refactor|exploration\",\n"
      "    \"confidence\": 0.0-1.0,\n"
      "    \"reasoning\": \"string\",\n"
      "    \"blocks\": [{\"filePath\": \"string\", \"startLine\": number, \"endLine\": number, \"reason\": \"string\"}]\n"
      "  }],\n"
      "  \"unassignedBlocks\": []\n"
      "}\n"
      "\n"
      "CODE CHANGES:\n";
  prompt += code_changes;
  prompt += "\n\nRespond ONLY with valid JSON.";
  return prompt;
}

// Removes a code fence if there is one, reads the rest as LlmResponse and gives each suggestion an
// id. The string alternative of the result is the error text, not the reply.
std::variant<ParsedResponse, std::string> LocalIntentService::parse_response(std::string_view reply) {
  const std::string_view trimmed = support::text::trim(reply);
  spdlog::debug("LOCAL_INTENTS: parse_response input ({} chars)", trimmed.size());
  if (trimmed.starts_with("```")) spdlog::debug("LOCAL_INTENTS: Detected markdown code block, stripping");
  const std::string body = support::llm_json::unfenced(trimmed);
  // This view points into body, which therefore has to stay alive until the parse and the log
  // lines below are finished.
  const std::string_view text = support::text::trim(body);
  spdlog::debug("LOCAL_INTENTS: Attempting to parse JSON ({} chars): {}", text.size(),
                support::text::truncate_chars(text, 300));

  auto parsed = record::read_text<LlmResponse>(text);
  if (!parsed.ok()) {
    spdlog::warn("LOCAL_INTENTS: JSON parse failed: {}", parsed.error().message());
    // Logs the full text that was rejected, because the debug line above shows only its first 300
    // characters.
    spdlog::warn("LOCAL_INTENTS: JSON that failed to parse:\n{}", text);
    return fmt::format("JSON parse error: {}", parsed.error().message());
  }
  spdlog::debug("LOCAL_INTENTS: Successfully parsed LLM response");

  ParsedResponse out;
  // Taken by non-const reference so that the strings and blocks can be moved out; the parsed
  // object is not used for them again.
  for (auto& s : parsed->suggestions) {
    IntentSuggestion suggestion;
    // An assigned suggestion reuses the existing intent's id: "a1" ends up in both id and
    // existing_intent_id. The id is copied here and must be read before the move further down
    // empties the source. Suggestions without one get a fresh random id.
    suggestion.id = s.existing_intent_id ? *s.existing_intent_id : new_suggestion_id();
    suggestion.title = std::move(s.title);
    suggestion.description = std::move(s.description);
    suggestion.template_type = std::move(s.template_type);
    suggestion.confidence = s.confidence;
    suggestion.blocks = std::move(s.blocks);
    suggestion.reasoning = std::move(s.reasoning);
    suggestion.existing_intent_id = std::move(s.existing_intent_id);
    out.suggestions.push_back(std::move(suggestion));
  }
  out.unassigned_blocks = std::move(parsed->unassigned_blocks);
  return out;
}

// Runs its checks from cheapest to dearest, so the chat is sent only when there are hunks, the
// server answers and the model is present. Each failed step returns at once with its own message.
SuggestIntentsResult LocalIntentService::suggest_intents(
    const std::vector<DiffFile>& diff_files, const std::optional<std::vector<ExistingIntentContext>>& existing) const {
  const std::uint64_t total = count_hunks(diff_files);
  // Having nothing to group is a success and needs no server. The emplace calls make both lists
  // present but empty, which separates this result from a failure, where they are absent.
  if (total == 0) {
    SuggestIntentsResult result;
    result.success = true;
    result.suggestions.emplace();
    result.unassigned_blocks.emplace();
    result.total_blocks = 0;
    return result;
  }

  const std::string prompt = build_prompt(format_diffs_for_prompt(diff_files), existing);
  // Checked before the model, so that a stopped server is reported as not running rather than as a
  // missing model.
  if (!ollama_.is_available()) {
    return SuggestIntentsResult::failure(ollama::OllamaError{ollama::OllamaError::Kind::NotRunning, {}}.display());
  }
  if (!ollama_.has_model()) {
    // The configured model name goes along as the error's detail, for use by display().
    return SuggestIntentsResult::failure(
        ollama::OllamaError{ollama::OllamaError::Kind::ModelNotFound, ollama_.config().model}.display());
  }
  auto reply = ollama_.chat(prompt);
  // The reply holds either the answer text or an OllamaError; once this line is passed, the
  // std::get below cannot throw.
  if (auto* error = std::get_if<ollama::OllamaError>(&reply)) return SuggestIntentsResult::failure(error->display());

  auto parsed = parse_response(std::get<std::string>(reply));
  if (auto* error = std::get_if<std::string>(&parsed)) {
    // Wraps the parser's own prefix, giving "Failed to parse LLM response: JSON parse error: ...".
    return SuggestIntentsResult::failure(fmt::format("Failed to parse LLM response: {}", *error));
  }
  auto& answer = std::get<ParsedResponse>(parsed);
  SuggestIntentsResult result;
  result.success = true;
  result.suggestions = std::move(answer.suggestions);
  result.unassigned_blocks = std::move(answer.unassigned_blocks);
  // Counts the hunks that were sent, not the blocks that came back: with 5 hunks and 2 returned
  // blocks it is still 5.
  result.total_blocks = total;
  return result;
}

SuggestIntentsResult suggest_intents_local(const std::vector<DiffFile>& diff_files,
                                           const std::optional<std::vector<ExistingIntentContext>>& existing) {
  // Declared outside the try block because the service keeps only a reference to the client, which
  // must live until suggest_intents returns.
  std::unique_ptr<ollama::OllamaService> ollama;
  try {
    // Reading the configuration and building the client share one handler, so an exception from
    // either gives the same message.
    ollama = std::make_unique<ollama::OllamaService>(ollama::OllamaConfig::from_env());
  } catch (const std::exception& e) {
    // The cause goes to the log only; the caller receives the fixed text without it.
    spdlog::error("LOCAL_INTENTS: {}: {}", "Failed to create HTTP client", e.what());
    return SuggestIntentsResult::failure("Failed to create HTTP client");
  }
  return LocalIntentService(*ollama).suggest_intents(diff_files, existing);
}

}  // namespace quorrel::services::llm::local_intents
