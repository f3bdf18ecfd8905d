// The commit extractor of history inference, with its forge helpers and log parser.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorrel/services/inference/types.hpp"
#include "support/error.hpp"

// Reads a repository's history with git into commit records, enriched with merged pull
// requests, revert diffs, decision-level issue discussion and annotated diffs.
namespace quorrel::services::inference::history {

using support::Result;
using types::CommitData;

enum class Forge { GitHub, GitLab, Unknown };
std::string_view forge_name(Forge forge);
// "gh", "glab", or "gh/glab" when unknown.
std::string_view forge_tool(Forge forge);

// A forge tool that hangs (a prompt, a dead network) is killed at this limit.
inline constexpr std::chrono::milliseconds kForgeToolTimeout{30000};

// The owner/name slug of a remote address; none for forms the tools cannot take.
std::optional<std::string> slug_from_url(std::string_view url);
bool is_bot_author(std::string_view name);
bool has_decision_keyword(std::string_view text);
// The annotation lines ("// NOTE: ...") added by a patch, in order.
std::vector<std::string> annotations_of(std::string_view patch);
// Parses the listing of `git log --format=<kLogFormat> --numstat`.
std::vector<CommitData> parse_log(std::string_view output);

inline constexpr const char* kLogFormat =
    "---COMMIT_BOUNDARY---%H---FIELD---%h---FIELD---%aN---FIELD---%aI---FIELD---%s---FIELD---%b";

class CommitExtractor {
 public:
  CommitExtractor(std::filesystem::path repo, bool context_issues)
      : repo_(std::move(repo)), context_issues_(context_issues) {}

  Result<std::vector<CommitData>> extract(std::uint32_t count);
  Result<std::vector<CommitData>> extract_range(const std::string& range);
  Result<std::vector<CommitData>> extract_with_selection(const std::string& selection);

  Result<std::string> run_git(const std::vector<std::string>& args) const;

  void detect_forge();
  Forge forge() const { return forge_.value_or(Forge::Unknown); }
  bool check_forge_cli();
  Result<std::string> get_remote_url() const;
  Result<std::string> get_repo_slug() const;

  void enrich_tier2(std::vector<CommitData>& commits);
  void enrich_tier4(std::vector<CommitData>& commits);

  const std::optional<std::string>& repo_slug() const { return repo_slug_; }

 private:
  struct PrText {
    std::string body;
    std::vector<std::string> comments;
  };
  // Resolved: true when the lookup reached the forge (merged or not); `text` only when merged.
  Result<std::optional<PrText>> fetch_pr_on_slug(std::uint32_t number, const std::string& slug);
  std::optional<types::IssueDiscussion> fetch_and_filter_issue(std::uint32_t number);
  void enrich_tier3(std::vector<CommitData>& commits);
  void enrich_tier5(std::vector<CommitData>& commits);

  std::filesystem::path repo_;
  bool context_issues_ = false;
  std::optional<std::string> repo_slug_;
  std::optional<Forge> forge_;
  std::optional<bool> cli_available_;
};

}  // namespace quorrel::services::inference::history
