// Model judgement of one edit overlap and the check of a merged region before writing.
#pragma once

// The model's judgement of one overlap between my edits and a peer's, and the adversarial
// check of a merged region before it is written.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/arbiter/types.hpp"
#include "quorrel/services/llm/claude_api.hpp"

namespace quorrel::services::arbiter {

namespace judge {

inline constexpr const char* kFallbackReason =
    "judge unavailable or returned an unparseable verdict \u2014 surfacing for manual resolution";

struct ParsedVerdict {
  std::vector<types::MergedRegion> merged_regions;
  std::optional<std::string> reason;
  bool risk_perf = false;
  bool risk_security = false;
  types::Classification classification = types::Classification::conflict;
  types::Confidence confidence = types::Confidence::low;
};

ParsedVerdict fallback_verdict();
std::string range_label(const std::vector<std::vector<std::int32_t>>& ranges);
std::string build_judge_prompt(const std::string& file_path, const std::string& base, const std::string& mine,
                               const std::string& peer, const std::string& peer_label,
                               const std::vector<std::vector<std::int32_t>>& ranges);
llm::claude_api::Tool build_judge_tool();
// Elements whose lines are not integers within the signed 32-bit range, or whose code is
// blank, are dropped.
std::vector<types::MergedRegion> parse_merged_regions(const nlohmann::json& regions);
std::optional<ParsedVerdict> parse_verdict(const nlohmann::json& answer);
// Never fails: a failed call or an unreadable answer gives the fallback verdict.
ParsedVerdict judge_overlap(const std::string& repo_root, const std::string& file_path, const std::string& base,
                            const std::string& mine, const std::string& peer, const std::string& peer_label,
                            const std::vector<std::vector<std::int32_t>>& ranges);

}  // namespace judge

// "12, 20-24".
std::string regions_label(const std::vector<types::MergedRegion>& regions);

namespace verify {

struct VerifyVerdict {
  bool clean = false;
  std::optional<std::string> issue;
};

inline constexpr const char* kUnavailableIssue = "adversarial verify unavailable \u2014 not auto-applying";

std::string build_verify_prompt(const std::string& file_path, const std::string& current_file,
                                const std::string& merged_code, std::int32_t start_line, std::int32_t end_line);
llm::claude_api::Tool build_verify_tool();
VerifyVerdict parse_verify(const nlohmann::json& answer);
VerifyVerdict verify_merge(const std::string& working_dir, const std::string& file_path,
                           const std::string& current_file, const std::string& merged_code, std::int32_t start_line,
                           std::int32_t end_line);

}  // namespace verify

}  // namespace quorrel::services::arbiter
