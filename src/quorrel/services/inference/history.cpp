// Reading commits with git, enriched with pull requests, forge discussions and diffs.
#include "quorrel/services/inference/history.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/git.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/lowercase.hpp"
#include "support/number.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::inference::history {

using nlohmann::json;
using support::make_error;
using types::cut_text;

namespace {

// Reads commits through git log and adds context to them in numbered tiers: pull request text,
// revert diffs, issue discussions, then patches with annotations. A failed git log fails the
// extraction, while failures inside the tiers are logged or skipped and leave the commits with
// less context. Pull requests and issues come from the gh or glab command line tool, chosen from
// the origin URL and used only if its login check passes. The extractor caches the forge, that
// check and the remote slug that last answered, so later lookups in the same object reuse them.
constexpr std::array<std::string_view, 23> kDecisionKeywords = {
    "alternative", "trade-off",  "tradeoff",   "decided",    "approach",      "option",
    "versus",      "vs.",        "instead",    "why we",     "chose",         "considered",
    "consider",    "pros and cons", "downside", "constraint", "requirement", "because",
    "reasoning",   "rationale",  "should we",  "could we",   "design decision"};

// Markers are matched case-sensitively and only at the start of a trimmed line, so a note that
// trails code on the same line is not picked up.
constexpr std::array<std::string_view, 18> kMarkers = {
    "# NB:",  "# NOTE:",  "# WARNING:",  "# IMPORTANT:",  "# HACK:",  "# TODO:",  "# FIXME:",  "# SAFETY:",
    "# INVARIANT:", "// NB:", "// NOTE:", "// WARNING:", "// IMPORTANT:", "// HACK:", "// TODO:", "// FIXME:",
    "// SAFETY:", "// INVARIANT:"};

constexpr const char* kContextLabels =
    "design,rfc,architecture,breaking-change,proposal,discussion,enhancement,feature request";

std::string debug_args(const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  quoted.reserve(args.size());
  for (const auto& a : args) quoted.push_back(support::text::debug_quote(a));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Empty pieces are kept and at least one piece is returned, so callers can rely on field
// positions. The separator must not be empty, or the loop would never advance. The views point
// into the caller's text and must not outlive it.
std::vector<std::string_view> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Git prints "-" instead of line counts for binary files; that fails to parse and becomes 0.
std::uint32_t read_count(std::string_view text) {
  return support::number::parse_unsigned<std::uint32_t>(text).value_or(0);
}

// Keeps apart a tool that could not be run, where started is false and start_error is set, from
// one that ran and reported failure in its output. Callers must test started before reading
// output.
struct ToolRun {
  bool started = false;
  std::string start_error;
  support::process::Output output;
};

ToolRun run_tool(const std::string& program, std::vector<std::string> args, const std::filesystem::path& cwd) {
  support::process::Options options;
  options.argv.push_back(program);
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.cwd = cwd;
  options.timeout = kForgeToolTimeout;
  ToolRun run;
  auto result = support::process::run(options);
  if (!result.ok()) {
    run.start_error = result.error().message();
    return run;
  }
  run.started = true;
  run.output = std::move(*result);
  return run;
}

// Each missing or mistyped level gives an empty name. The bot test does not match an empty name,
// so comments without a readable author are kept.
std::string author_of(const json& comment, Forge forge) {
  const char* key = forge == Forge::GitLab ? "username" : "login";
  if (!comment.is_object()) return {};
  auto author = comment.find("author");
  if (author == comment.end() || !author->is_object()) return {};
  auto name = author->find(key);
  if (name == author->end() || !name->is_string()) return {};
  return name->get<std::string>();
}

using support::json::text_member_or;

}  // namespace

std::string_view forge_name(Forge forge) {
  switch (forge) {
    case Forge::GitHub: return "GitHub";
    case Forge::GitLab: return "GitLab";
    default: return "Unknown";
  }
}

std::string_view forge_tool(Forge forge) {
  switch (forge) {
    case Forge::GitHub: return "gh";
    case Forge::GitLab: return "glab";
    default: return "gh/glab";
  }
}

// Reduces a remote URL to its repository path: "git@host:org/repo.git" and the http forms both
// give "org/repo". Other schemes, and URLs without a path, give nullopt.
std::optional<std::string> slug_from_url(std::string_view url) {
  if (url.size() > 3 && url.starts_with("git@")) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    while (rest.ends_with(".git")) rest.remove_suffix(4);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  if (url.size() >= 7 && (url.starts_with("http://") || url.starts_with("https://"))) {
    std::string_view rest = url.substr(url.find("://") + 3);
    auto slash = rest.find('/');
    // A slash at position 0 means an empty host, and no slash means there is no path to use as a
    // slug.
    if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
    rest = rest.substr(slash + 1);
    if (rest.ends_with(".git") && rest.size() > 4) rest.remove_suffix(4);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

// Matches "[bot]" anywhere, but "bot" as an ending only after a dash or underscore, so a name like
// "abbot" is not filtered. The comparison is case-sensitive.
bool is_bot_author(std::string_view name) {
  if (name.find("[bot]") != std::string_view::npos) return true;
  return name.size() >= 4 && (name.ends_with("-bot") || name.ends_with("_bot"));
}

// Keywords match as substrings of the lowercased text, so "option" also matches "optional". The
// keyword table must therefore stay in lower case.
bool has_decision_keyword(std::string_view text) {
  auto low = support::text::to_lower_ascii(text);
  for (auto k : kDecisionKeywords) {
    if (low.find(k) != std::string::npos) return true;
  }
  return false;
}

// Collects marked notes from the added lines of a patch, in patch order and with the marker kept.
// A line is taken at most once.
std::vector<std::string> annotations_of(std::string_view patch) {
  std::vector<std::string> out;
  for (auto line : support::lines::split(patch)) {
    // Added lines start with one plus sign; three of them mark the file header of a patch, which
    // is not content.
    if (!line.starts_with("+") || line.starts_with("+++")) continue;
    auto text = support::text::trim(line.substr(1));
    // The shortest marker, "# NB:", has five characters, so shorter text cannot match.
    if (text.size() < 5) continue;
    for (auto m : kMarkers) {
      if (text.starts_with(m)) {
        out.emplace_back(text);
        break;
      }
    }
  }
  return out;
}

// Expects the layout that extract_with_selection requests: a boundary before each commit, one line
// with six fields, then numstat lines. Pieces that do not fit are dropped without an error, so the
// result can hold fewer commits than git printed.
std::vector<CommitData> parse_log(std::string_view output) {
  std::vector<CommitData> commits;
  for (auto piece : split_on(output, "---COMMIT_BOUNDARY---")) {
    auto trimmed = support::text::trim(piece);
    if (trimmed.empty()) continue;
    auto lines = support::lines::split(trimmed);
    if (lines.empty()) continue;
    auto fields = split_on(lines[0], "---FIELD---");
    // All six fields are read from the first line of the piece; this check is what makes the fixed
    // indexes below valid.
    if (fields.size() < 6) continue;
    CommitData c;
    c.sha = support::text::trimmed(fields[0]);
    c.short_sha = support::text::trimmed(fields[1]);
    c.author_name = support::text::trimmed(fields[2]);
    c.date = support::text::trimmed(fields[3]);
    c.subject = support::text::trimmed(fields[4]);
    c.body = support::text::trimmed(fields[5]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto line = support::text::trim(lines[i]);
      if (line.empty()) continue;
      auto parts = split_on(line, "\t");
      // A numstat line is added, deleted and path, split by tabs: "12, 3, src/a.cpp" in that order
      // gives 12 and 3 for src/a.cpp. Lines with fewer parts are skipped.
      if (parts.size() < 3) continue;
      // Numstat carries no change type, so each file is recorded as "M", including added and
      // deleted ones.
      c.files_changed.push_back({std::string(parts[2]), read_count(parts[0]), read_count(parts[1]), "M"});
    }
    c.is_revert = support::text::to_lower_ascii(c.subject).starts_with("revert");
    // The subject has priority; the body is searched only when the subject holds no number.
    c.pr_number = types::first_hash_number(c.subject);
    if (!c.pr_number) c.pr_number = types::first_hash_number(c.body);
    commits.push_back(std::move(c));
  }
  return commits;
}

// Runs in the repository directory and returns an error both when git cannot be run and when it
// exits with a failure or a signal. Output is converted to valid UTF-8, so odd bytes in commits
// cannot upset later text or JSON handling.
Result<std::string> CommitExtractor::run_git(const std::vector<std::string>& args) const {
  auto result = support::git::run(args, {.cwd = repo_});
  if (!result.ok()) {
    return support::Error(fmt::format("Failed to run git {}", debug_args(args)), result.error());
  }
  if (result->exit_code != 0 || result->signal != 0) {
    return make_error("git {} failed: {}", debug_args(args), support::utf8::lossy(result->stderr_text));
  }
  return support::utf8::lossy(result->stdout_text);
}

Result<std::vector<CommitData>> CommitExtractor::extract(std::uint32_t count) {
  spdlog::info("Extracting {} commits from {}", count, repo_.string());
  // The count is passed as an option on purpose, such as "-20", which is why the dash check sits
  // in extract_range and not in the shared function.
  return extract_with_selection(fmt::format("-{}", count));
}

Result<std::vector<CommitData>> CommitExtractor::extract_range(const std::string& range) {
  spdlog::info("Extracting commits matching revspec '{}' from {}", range, repo_.string());
  // The range is a revision selection, never an option.
  if (range.empty() || range.front() == '-') {
    return make_error("infer_history: commit_range must not start with '-' (flag injection guard)");
  }
  return extract_with_selection(range);
}

// The order of tiers matters: revert diffs are set in tier 3, and tier 5 fills only commits that
// still have none. The tiers that need the forge tool are skipped when it is not usable, while the
// two that use git alone run in any case.
Result<std::vector<CommitData>> CommitExtractor::extract_with_selection(const std::string& selection) {
  detect_forge();
  auto listing = run_git({"log", selection, std::string("--format=") + kLogFormat, "--numstat"});
  if (!listing.ok()) return listing.error();
  auto commits = parse_log(*listing);
  spdlog::info("Extracted {} commits from git log", commits.size());
  if (check_forge_cli()) enrich_tier2(commits);
  enrich_tier3(commits);
  if (check_forge_cli()) enrich_tier4(commits);
  enrich_tier5(commits);
  return commits;
}

void CommitExtractor::enrich_tier3(std::vector<CommitData>& commits) {
  auto reverts = std::count_if(commits.begin(), commits.end(), [](const CommitData& c) { return c.is_revert; });
  if (reverts == 0) {
    spdlog::debug("Tier 3: no revert commits");
    return;
  }
  spdlog::info("Tier 3: fetching diffs for {} revert commits", reverts);
  for (auto& c : commits) {
    if (!c.is_revert) continue;
    // The range runs from the first parent to the commit. A root commit has no parent, so git
    // fails here and the commit is left without a diff.
    auto diff = run_git({"diff", fmt::format("{}^..{}", c.sha, c.sha), "--stat=200", "-p"});
    if (!diff.ok()) {
      spdlog::debug("Tier 3: failed to get diff for {}: {}", c.short_sha, diff.error().message());
      continue;
    }
    c.diff = cut_text(*diff, 2000);
  }
}

void CommitExtractor::enrich_tier5(std::vector<CommitData>& commits) {
  spdlog::info("Tier 5: extracting diffs and annotations for {} commits", commits.size());
  std::size_t position = 0;
  for (auto& c : commits) {
    ++position;
    // Reverts that already got their diff in tier 3 keep it; one whose diff failed there is tried
    // again here.
    if (!c.diff) {
      auto diff = run_git({"diff", fmt::format("{}^..{}", c.sha, c.sha), "-p", "-U3"});
      if (!diff.ok()) {
        spdlog::debug("Tier 5: failed to get diff for {}: {}", c.short_sha, diff.error().message());
      } else {
        std::string text;
        // Notes are taken from the full patch before it is cut, so a marker beyond the first 3000
        // still reaches the result.
        auto notes = annotations_of(*diff);
        if (!notes.empty()) {
          text = "=== Annotations ===\n";
          for (const auto& n : notes) text += n + "\n";
          text += "\n";
        }
        text += cut_text(*diff, 3000);
        // The second cut bounds both parts together: 1500 of annotations and 3000 of patch would
        // otherwise make 4500.
        c.diff = cut_text(text, 4000);
      }
    }
    if (position % 100 == 0) spdlog::info("Tier 5: processed {}/{} commits", position, commits.size());
  }
}

Result<std::string> CommitExtractor::get_remote_url() const {
  auto url = run_git({"remote", "get-url", "origin"});
  if (!url.ok()) return url.error();
  return support::text::trimmed(*url);
}

// Looks at origin only, unlike tier 2, which gathers candidate slugs from every remote.
Result<std::string> CommitExtractor::get_repo_slug() const {
  auto url = get_remote_url();
  if (!url.ok()) return url.error();
  auto slug = slug_from_url(*url);
  if (!slug) return make_error("Could not extract repo slug from: {}", *url);
  return *slug;
}

// Runs once per extractor. An unreadable origin URL is stored as Unknown as well, so it is not
// tried again.
void CommitExtractor::detect_forge() {
  if (forge_) return;
  auto url = get_remote_url();
  Forge forge = Forge::Unknown;
  if (url.ok()) {
    auto low = support::text::to_lower_ascii(*url);
    if (low.find("github.com") != std::string::npos) {
      forge = Forge::GitHub;
    } else if (low.find("gitlab.com") != std::string::npos || low.find("gitlab.") != std::string::npos) {
      forge = Forge::GitLab;
    }
  }
  forge_ = forge;
  spdlog::info("Detected forge: {} for {}", forge_name(forge), repo_.string());
}

// The login check starts a process, so its answer is kept, whether yes or no, and the second call
// during an extraction costs nothing. After detect_forge the forge optional is set, which makes
// the dereferences below valid.
bool CommitExtractor::check_forge_cli() {
  if (cli_available_) return *cli_available_;
  detect_forge();
  bool available = false;
  if (*forge_ != Forge::Unknown) {
    auto run = run_tool(std::string(forge_tool(*forge_)), {"auth", "status"}, {});
    available = run.started && run.output.success();
  }
  cli_available_ = available;
  if (!available) {
    spdlog::debug("{} CLI ({}) not available or not authenticated", forge_name(*forge_),
                  *forge_ == Forge::Unknown ? std::string_view("-") : forge_tool(*forge_));
  }
  return available;
}

// Has three outcomes that the caller treats differently: an error means this slug did not deliver
// and the next may be tried, an empty optional means the request exists but is not merged, and a
// value holds its text.
Result<std::optional<CommitExtractor::PrText>> CommitExtractor::fetch_pr_on_slug(std::uint32_t number,
                                                                                   const std::string& slug) {
  const Forge forge = this->forge();
  ToolRun run;
  if (forge == Forge::GitHub) {
    run = run_tool("gh", {"pr", "view", std::to_string(number), "--repo", slug, "--json", "state,body,comments"},
                   repo_);
    if (!run.started) return support::Error("Failed to run gh pr view", support::Error(run.start_error));
  } else if (forge == Forge::GitLab) {
    run = run_tool("glab", {"mr", "view", std::to_string(number), "--repo", slug, "--comments", "--output", "json"},
                   repo_);
    if (!run.started) return support::Error("Failed to run glab mr view", support::Error(run.start_error));
  } else {
    return make_error("No forge CLI available");
  }
  if (!run.output.success()) {
    return make_error("PR/MR fetch failed: {}", support::utf8::lossy(run.output.stderr_text));
  }
  auto parsed = support::json::parse(run.output.stdout_text);
  if (!parsed.ok()) return parsed.error();
  const json& doc = *parsed;
  std::string state = text_member_or(doc, "state");
  // The state is lowercased first because the two tools do not agree on its case.
  if (support::text::to_lower_ascii(state) != "merged") {
    spdlog::debug("Tier 2: PR #{} on {} state={} (not merged) — skipping enrichment", number, slug, state);
    return std::optional<PrText>{};
  }
  PrText text;
  // GitLab names the same data differently: "description" for the body and "notes" for the
  // comments.
  text.body = text_member_or(doc, forge == Forge::GitLab ? "description" : "body");
  const char* list_key = forge == Forge::GitLab ? "notes" : "comments";
  if (doc.is_object() && doc.contains(list_key) && doc[list_key].is_array()) {
    for (const auto& comment : doc[list_key]) {
      if (is_bot_author(author_of(comment, forge))) continue;
      if (!comment.is_object() || !comment.contains("body") || !comment["body"].is_string()) continue;
      text.comments.push_back(comment["body"].get<std::string>());
    }
  }
  return std::optional<PrText>(std::move(text));
}

// Each distinct pull request is fetched once, however many commits name it, and the text is then
// copied to all of them. Since numbers alone do not say which remote they belong to, the remotes
// are tried in turn.
void CommitExtractor::enrich_tier2(std::vector<CommitData>& commits) {
  std::set<std::uint32_t> numbers;
  for (const auto& c : commits) {
    if (c.pr_number) numbers.insert(*c.pr_number);
  }
  if (numbers.empty()) {
    spdlog::debug("Tier 2: no PRs found");
    return;
  }
  std::vector<std::string> slugs;
  if (auto remotes = run_git({"remote"}); remotes.ok()) {
    for (auto line : support::lines::split(*remotes)) {
      auto name = support::text::trimmed(line);
      if (name.empty()) continue;
      auto url = run_git({"remote", "get-url", name});
      if (!url.ok()) continue;
      auto slug = slug_from_url(support::text::trim(*url));
      // Two remotes can point to the same repository, for example over ssh and https; one slug is
      // enough.
      if (!slug || std::find(slugs.begin(), slugs.end(), *slug) != slugs.end()) continue;
      slugs.push_back(*slug);
    }
  }
  if (slugs.empty()) {
    spdlog::warn("Tier 2: no parseable remote slugs — skipping PR enrichment for {} PRs", numbers.size());
    return;
  }
  spdlog::info("Tier 2: enriching {} PRs across {} candidate remote(s): [{}]", numbers.size(), slugs.size(),
               fmt::join(slugs, ", "));
  std::map<std::uint32_t, PrText> merged;
  std::size_t unresolved = 0;
  for (auto n : numbers) {
    std::vector<std::string> order;
    // The slug that answered last goes first. With a fork and its upstream, once upstream has
    // answered, later numbers usually need one call instead of two.
    if (repo_slug_) order.push_back(*repo_slug_);
    for (const auto& s : slugs) {
      if (!repo_slug_ || s != *repo_slug_) order.push_back(s);
    }
    std::optional<std::string> last_failure;
    bool resolved = false;
    for (const auto& s : order) {
      auto r = fetch_pr_on_slug(n, s);
      if (!r.ok()) {
        last_failure = fmt::format("{}: {}", s, r.error().message());
        continue;
      }
      // An unmerged request adds no text but still counts as resolved, so the search ends and the
      // same number is not looked up on another remote.
      if (*r) merged[n] = std::move(**r);
      resolved = true;
      if (!repo_slug_ || *repo_slug_ != s) {
        repo_slug_ = s;
        spdlog::info("Tier 2: PR lookups resolved on remote slug '{}'", s);
      }
      break;
    }
    if (!resolved) {
      ++unresolved;
      if (last_failure) spdlog::debug("Tier 2: PR #{} not found on any remote — last: {}", n, *last_failure);
    }
  }
  if (unresolved > 0) {
    spdlog::warn("Tier 2: {}/{} PRs unresolved across {} remote(s) — enrichment partial", unresolved,
                 numbers.size(), slugs.size());
  }
  // Commits whose request was not fetched or not merged are left as they were. The others get a
  // body cut to 1000 and at most the first five comments, each cut to 500.
  for (auto& c : commits) {
    if (!c.pr_number) continue;
    auto it = merged.find(*c.pr_number);
    if (it == merged.end()) continue;
    c.pr_body = cut_text(it->second.body, 1000);
    // Clearing first makes a repeated enrichment replace the comments instead of appending them
    // twice.
    c.pr_comments.clear();
    for (std::size_t i = 0; i < it->second.comments.size() && i < 5; ++i) {
      c.pr_comments.push_back(cut_text(it->second.comments[i], 500));
    }
  }
}

// Returns a discussion only if it holds at least two comments that look like decisions. Failed
// lookups also give nullopt, so the caller cannot tell a missing issue from an unremarkable one.
std::optional<types::IssueDiscussion> CommitExtractor::fetch_and_filter_issue(std::uint32_t number) {
  const Forge forge = this->forge();
  if (forge == Forge::Unknown) return std::nullopt;
  auto slug = get_repo_slug();
  if (!slug.ok()) {
    spdlog::debug("Tier 4: failed to fetch issue #{}: {}", number, slug.error().message());
    return std::nullopt;
  }
  ToolRun run;
  if (forge == Forge::GitHub) {
    run = run_tool("gh",
                   {"issue", "view", std::to_string(number), "--repo", *slug, "--json",
                    "number,title,state,labels,body,comments"},
                   repo_);
  } else {
    run = run_tool("glab",
                   {"issue", "view", std::to_string(number), "--repo", *slug, "--comments", "--output", "json"},
                   repo_);
  }
  if (!run.started) {
    spdlog::debug("Tier 4: failed to fetch issue #{}: Failed to fetch issue: {}", number, run.start_error);
    return std::nullopt;
  }
  if (!run.output.success()) return std::nullopt;
  auto parsed = support::json::parse(run.output.stdout_text);
  if (!parsed.ok()) {
    spdlog::debug("Tier 4: failed to fetch issue #{}: {}", number, parsed.error().message());
    return std::nullopt;
  }
  const json& doc = *parsed;
  types::IssueDiscussion issue;
  const char* number_key = forge == Forge::GitLab ? "iid" : "number";
  // The number is checked against 32 bits before the conversion, so a larger value is ignored
  // instead of wrapping to another issue's number.
  if (doc.is_object() && doc.contains(number_key) && doc[number_key].is_number_unsigned() &&
      doc[number_key].get<std::uint64_t>() <= 0xFFFFFFFFull) {
    issue.number = doc[number_key].get<std::uint32_t>();
  }
  issue.title = text_member_or(doc, "title");
  issue.state = text_member_or(doc, "state");
  issue.body = cut_text(text_member_or(doc, forge == Forge::GitLab ? "description" : "body"), 1000);
  if (doc.is_object() && doc.contains("labels") && doc["labels"].is_array()) {
    // Labels can arrive as plain strings or as objects with a name; both forms are accepted and
    // other values are skipped.
    for (const auto& l : doc["labels"]) {
      if (l.is_string()) {
        issue.labels.push_back(l.get<std::string>());
      } else if (l.is_object() && l.contains("name") && l["name"].is_string()) {
        issue.labels.push_back(l["name"].get<std::string>());
      }
    }
  }
  std::set<std::string> participants;
  const char* list_key = forge == Forge::GitLab ? "notes" : "comments";
  if (doc.is_object() && doc.contains(list_key) && doc[list_key].is_array()) {
    for (const auto& comment : doc[list_key]) {
      auto author = author_of(comment, forge);
      if (is_bot_author(author)) continue;
      // Everyone who is not a bot is counted here, not only authors of decision comments. Comments
      // without a readable author share one empty entry.
      participants.insert(author);
      auto body = text_member_or(comment, "body");
      // Both tests must pass: at least 100 bytes and a keyword. A short "because it failed" is
      // therefore ignored.
      if (body.size() >= 100 && has_decision_keyword(body)) issue.decision_comments.push_back(cut_text(body, 800));
    }
  }
  // One qualifying comment gives nullopt; seven are reduced to the first five in the order the
  // tool returned them.
  if (issue.decision_comments.size() < 2) return std::nullopt;
  if (issue.decision_comments.size() > 5) issue.decision_comments.resize(5);
  issue.participants = participants.size();
  return issue;
}

// Gathers issue numbers from the commits and, if context issues are enabled, from a labelled list
// on the forge. The set removes repeats, so an issue found both ways is fetched once.
void CommitExtractor::enrich_tier4(std::vector<CommitData>& commits) {
  std::set<std::uint32_t> numbers;
  for (const auto& c : commits) {
    for (auto n : c.referenced_issues()) numbers.insert(n);
  }
  if (context_issues_ && forge() != Forge::Unknown) {
    if (auto slug = get_repo_slug(); slug.ok()) {
      ToolRun run;
      const Forge forge = this->forge();
      if (forge == Forge::GitHub) {
        run = run_tool("gh",
                       {"issue", "list", "--repo", *slug, "--state", "all", "--label", kContextLabels, "--limit", "50",
                        "--json", "number"},
                       repo_);
      } else {
        run = run_tool("glab",
                       {"issue", "list", "--repo", *slug, "--all", "--label", kContextLabels, "--per-page", "50",
                        "--output", "json"},
                       repo_);
      }
      // The list is optional input: if the call or its JSON fails, the tier goes on with the
      // numbers the commits reference.
      if (run.started && run.output.success()) {
        auto parsed = support::json::parse(run.output.stdout_text);
        if (parsed.ok() && parsed->is_array()) {
          const char* key = forge == Forge::GitLab ? "iid" : "number";
          for (const auto& item : *parsed) {
            if (item.is_object() && item.contains(key) && item[key].is_number_unsigned() &&
                item[key].get<std::uint64_t>() <= 0xFFFFFFFFull) {
              numbers.insert(item[key].get<std::uint32_t>());
            }
          }
        }
      }
    }
  }
  if (numbers.empty()) {
    spdlog::debug("Tier 4: no issue references found");
    return;
  }
  spdlog::info("Tier 4: checking {} issues for decision content", numbers.size());
  std::map<std::uint32_t, types::IssueDiscussion> found;
  for (auto n : numbers) {
    if (auto issue = fetch_and_filter_issue(n)) found.emplace(n, std::move(*issue));
  }
  if (found.empty()) {
    spdlog::debug("Tier 4: no decision-level issues found");
    return;
  }
  spdlog::info("Tier 4: found {} decision-level issues", found.size());
  // Each commit receives its own copy of the discussions it references, so an issue named by three
  // commits appears in all three.
  for (auto& c : commits) {
    for (auto n : c.referenced_issues()) {
      auto it = found.find(n);
      if (it == found.end()) continue;
      // Comparing by number keeps a commit from holding the same discussion twice when it already
      // has it.
      bool present = std::any_of(c.issue_discussions.begin(), c.issue_discussions.end(),
                                 [&](const types::IssueDiscussion& d) { return d.number == it->second.number; });
      if (!present) c.issue_discussions.push_back(it->second);
    }
  }
}

}  // namespace quorrel::services::inference::history
