// Records of history inference: commits, story groups, stories and run options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/record.hpp"

// The records of commit-history inference: extracted commits, the two model passes' stories
// and the options of a run.
namespace quorrel::services::inference::types {

using support::Result;

// A text longer than `limit` bytes keeps its longest prefix of at most limit - 3 bytes that
// ends on a character boundary, followed by "...".
std::string cut_text(std::string_view text, std::size_t limit);

struct FileChange {
  std::string path;
  std::uint32_t insertions = 0;
  std::uint32_t deletions = 0;
  std::string status;

  bool operator==(const FileChange&) const = default;
  static const support::record::Spec& record_spec();
};

struct IssueDiscussion {
  std::uint32_t number = 0;
  std::string title;
  std::string state;
  std::vector<std::string> labels;
  std::string body;
  std::vector<std::string> decision_comments;
  std::uint64_t participants = 0;

  bool operator==(const IssueDiscussion&) const = default;
  static const support::record::Spec& record_spec();
};

struct CommitData {
  std::string sha;
  std::string short_sha;
  std::string author_name;
  std::string date;
  std::string subject;
  std::string body;
  std::vector<FileChange> files_changed;
  bool is_revert = false;
  std::optional<std::uint32_t> pr_number;
  std::optional<std::string> pr_body;
  std::vector<std::string> pr_comments;
  std::optional<std::string> diff;
  std::vector<IssueDiscussion> issue_discussions;

  bool operator==(const CommitData&) const = default;
  static const support::record::Spec& record_spec();

  // Issue numbers mentioned as "#N" in the subject, body and PR text; ascending, unique.
  std::vector<std::uint32_t> referenced_issues() const;
};

// Compact, keys in field order; absent and empty optional members left out.
nlohmann::ordered_json to_json(const CommitData& commit);
nlohmann::ordered_json to_json(const std::vector<CommitData>& commits);
Result<CommitData> commit_from_json(const nlohmann::json& value);

// The first "#digits" of the text whose number fits 32 bits.
std::optional<std::uint32_t> first_hash_number(std::string_view text);
// Every such number, in order.
std::vector<std::uint32_t> hash_numbers(std::string_view text);

struct StoryGroup {
  std::string title;
  std::string summary;
  std::string template_type;
  std::string value_hint;
  std::vector<std::string> commits;

  bool operator==(const StoryGroup&) const = default;
  static const support::record::Spec& record_spec();
};

struct InferredDecision {
  std::string type;
  std::string summary;
  std::string rationale;
  std::string context;
  std::vector<std::string> alternatives;
  std::vector<std::string> related_files;

  bool operator==(const InferredDecision&) const = default;
  static const support::record::Spec& record_spec();
};

struct InferredLesson {
  std::string title;
  std::vector<std::string> patterns;
  std::string symptom;
  std::string solution;
  std::string context;
  std::vector<std::string> files;
  std::string language;

  bool operator==(const InferredLesson&) const = default;
  static const support::record::Spec& record_spec();
};

struct Story {
  std::string title;
  std::string summary;
  std::string template_type;
  std::vector<std::string> commit_shas;
  std::vector<InferredDecision> decisions;
  std::vector<InferredLesson> lessons;

  bool operator==(const Story&) const = default;
  static const support::record::Spec& record_spec();
};

nlohmann::ordered_json to_json(const StoryGroup& group);
nlohmann::ordered_json to_json(const std::vector<StoryGroup>& groups);
Result<std::vector<StoryGroup>> read_groups(const nlohmann::json& value);
Result<std::vector<StoryGroup>> read_groups_text(std::string_view text);

// A story as a JSON object value (sorted keys); empty decision and lesson members left out.
nlohmann::json story_to_json(const Story& story);
// "commits" is accepted in place of "commitShas".
Result<Story> story_from_json(const nlohmann::json& value);

// The options of an inference run or estimate, read beside the request's own keys.
struct InferenceConfig {
  std::uint32_t commits = 0;
  bool context_issues = false;
  std::string model = "claude-sonnet-4-20250514";
  std::uint32_t max_stories = 0;
  std::optional<std::string> origin;
  bool allow_commit_splitting = false;
  std::optional<std::string> commit_range;
  bool force = false;

  static const support::record::Spec& record_spec();
};

// Reads a request object that carries `repoPath` and the options at one level. `name` is the
// request record's name for the type error.
Result<std::pair<std::string, InferenceConfig>> read_run_request(const nlohmann::json& data,
                                                                 std::string_view name);

// Refuses a range given with a count, an empty range and a range that reads as a flag.
support::Status check_range(const InferenceConfig& config);

}  // namespace quorrel::services::inference::types
