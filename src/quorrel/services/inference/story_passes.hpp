// Grouping commits into stories, then analysing each story for intent and decisions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/services/inference/analyzer.hpp"
#include "quorrel/services/inference/grouping.hpp"
#include "quorrel/services/inference/types.hpp"

// The two model passes of commit-history inference: grouping commits into stories, then
// analysing each story for its intent and decisions.
namespace quorrel::services::inference::analyzer {

struct Pass1Result {
  std::vector<types::StoryGroup> groups;
  std::size_t dropped_batches = 0;
};

struct BatchResult {
  std::vector<types::StoryGroup> groups;
  bool dropped = false;
};

inline constexpr std::size_t kPass1BatchSize = 50;
inline constexpr std::uint32_t kPassMaxTokens = 8192;

// The entry that shows one commit to the grouping model.
nlohmann::json pass1_commit_entry(const types::CommitData& commit);
std::string pass1_user_message(const std::vector<types::CommitData>& commits, const grouping::Batch& batch);
extern const char* const kCommitSplittingNote;

Result<Pass1Result> pass1_group(StoryAnalyzer& analyzer, const std::vector<types::CommitData>& commits);
Result<BatchResult> pass1_group_batch(StoryAnalyzer& analyzer, const std::vector<types::CommitData>& commits,
                                      const grouping::Batch& batch);

// The user message of the analysis call and whether it was worth a call at all.
std::string pass2_user_message(const std::vector<types::CommitData>& commits, const types::StoryGroup& group);
// The story read leniently from the model's answer (already parsed).
types::Story story_from_answer(const nlohmann::json& answer, const types::StoryGroup& group);
Result<types::Story> pass2_analyze(StoryAnalyzer& analyzer, const std::vector<types::CommitData>& commits,
                                   const types::StoryGroup& group);

}  // namespace quorrel::services::inference::analyzer
