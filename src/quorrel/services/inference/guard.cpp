// The re-run guard that keeps a commit history from being inferred twice.
#include <spdlog/spdlog.h>

#include "quorrel/services/inference/pipeline.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "support/git.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::inference::pipeline {

using nlohmann::json;
using services::git::git2_repository::Git2Repository;
using support::make_error;

namespace {

// Decides whether an inference run may go ahead, how many commits it covers and whether it may
// advance the stored cursor. The plan combines local git state with the cursor and intent count
// that the API holds for the origin URL, and ends as a go-ahead, a blocked plan carrying a
// decision, or an error. The remaining functions work on explicit ranges: they split a range into
// endpoints, resolve them with git and work out whether finishing that range may move the cursor.
// Both paths read the remote state through the same function.
struct CursorState {
  std::optional<std::string> cursor;
  std::uint64_t intent_count = 0;
};

// A failed request is returned as an error, but a reply without usable fields yields no cursor and
// a count of 0. An empty cursor string counts as no cursor, so callers need only test the
// optional.
Result<CursorState> read_cursor(services::api::ApiService& api, const std::string& origin) {
  auto reply = api.make_authenticated_request(
      "GET", "/repos/last-inferred-sha?origin=" + support::text::percent_encode_query_value(origin));
  if (!reply.ok()) return reply.error();
  CursorState out;
  if (reply->is_object()) {
    if (auto it = reply->find("lastInferredSha"); it != reply->end() && it->is_string() && !it->get<std::string>().empty()) {
      out.cursor = it->get<std::string>();
    }
    if (auto it = reply->find("intentCount"); it != reply->end() && it->is_number_unsigned()) {
      out.intent_count = it->get<std::uint64_t>();
    }
  }
  return out;
}

InferencePlan proceed(std::optional<std::uint32_t> commits, std::optional<AutoModeResolution> mode, bool advance) {
  InferencePlan plan;
  plan.commits = commits;
  plan.auto_mode = std::move(mode);
  plan.advance_cursor = advance;
  return plan;
}

InferencePlan blocked(std::string reason, const CursorState& state, std::string head, bool is_default) {
  InferencePlan plan;
  plan.blocked = true;
  plan.decision = GuardDecision{std::move(reason), state.intent_count, state.cursor, std::move(head), is_default};
  return plan;
}

// Git reads a leading dash as an option, so revisions from a range or from the API are tested with
// this before they are used.
bool looks_like_option(std::string_view revision) { return !revision.empty() && revision.front() == '-'; }

}  // namespace

// The lastSha key is left out, not set to null, when there is no cursor.
json AutoModeResolution::to_json() const {
  json out = {{"commits", commits}, {"mode", mode}};
  if (last_sha) out["lastSha"] = *last_sha;
  return out;
}

json GuardDecision::to_json() const {
  json out = {{"reason", reason}, {"intentCount", intent_count}, {"head", head}, {"isDefaultBranch", is_default_branch}};
  if (last_sha) out["lastSha"] = *last_sha;
  return out;
}

Result<InferencePlan> evaluate_inference_plan(const std::string& repo_path, const InferenceConfig& options,
                                              services::api::ApiService& api) {
  // Automatic means that the caller gave neither a range nor a commit count.
  const bool automatic = !options.commit_range && options.commits == 0;
  auto repo = Git2Repository::open(repo_path);
  if (!repo.ok()) return make_error("infer_history: failed to open repo {}: {}", repo_path, repo.error().message());
  auto origin = repo->get_remotes();
  // The origin URL is the key for the remote state, so without it no cursor or count can be read.
  // Automatic runs get the bounded scan; explicit ones proceed with no commit count in the plan.
  if (!origin) {
    spdlog::warn("infer_history: no remote 'origin' for {} — guard cannot run, proceeding", repo_path);
    if (automatic) return proceed(kBoundedScan, AutoModeResolution{kBoundedScan, "fallback-no-remote", {}}, true);
    return proceed(std::nullopt, std::nullopt, true);
  }
  auto state = read_cursor(api, *origin);
  // Stopping here matters because an unread state must not pass for an intent count of 0, which
  // would look like a first run.
  if (!state.ok()) {
    return support::Error(fmt::format("infer_history: failed to read repo state from API for {}: {} — aborting "
                                      "(will not write intents blind)",
                                      *origin, state.error().message()),
                          state.error());
  }
  auto head = repo->get_current_commit();
  if (!head.ok()) return make_error("infer_history: failed to read HEAD for {}: {}", repo_path, head.error().message());
  const bool on_default = repo->is_on_default_branch();

  // This test comes before the cursor logic, so an unforced run off the default branch is blocked
  // whatever the cursor says. A forced one goes on, but on_default is then false and its plan does
  // not advance the cursor.
  if (!on_default && !options.force) {
    spdlog::info("infer_history guard: HEAD not on default branch (intentCount={}) — needs decision",
                 state->intent_count);
    return blocked("non_default_branch", *state, *head, on_default);
  }
  // An explicit range ignores the cursor: it needs either an empty intent store or force, since
  // the range may cover commits that were already inferred.
  if (options.commit_range) {
    if (state->intent_count == 0 || options.force) return proceed(std::nullopt, std::nullopt, on_default);
    spdlog::info("infer_history guard: explicit range on populated repo (intentCount={}) — needs decision",
                 state->intent_count);
    return blocked("populated_repo_no_clean_resume", *state, *head, on_default);
  }
  if (state->cursor) {
    const std::string& cursor = *state->cursor;
    // Nothing new is not a block: the plan still covers one commit, HEAD itself.
    if (*head == cursor) {
      spdlog::info("infer_history guard: HEAD == last_inferred_sha ({}), nothing new", cursor);
      return proceed(1, AutoModeResolution{1, "head-equals-last", cursor}, on_default);
    }
    // A cursor shaped like an option is turned into an error, so it takes the same path below as a
    // cursor git cannot reach.
    auto between = looks_like_option(cursor) ? Result<std::vector<std::string>>(make_error("invalid cursor"))
                                             : repo->get_commits_between(cursor, *head);
    if (between.ok()) {
      const std::uint64_t n = between->size();
      // One commit is added to the new ones, so 4 new commits give a count of 5 and an empty list
      // still gives 1. The sum is capped in 64 bits before it is narrowed to 32.
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n + 1, 0xFFFFFFFFull));
      spdlog::info("infer_history guard: clean resume, {} new commits since {} (n={})", n, cursor, n + 1);
      return proceed(count, AutoModeResolution{count, "resume", cursor}, on_default);
    }
    // The cursor cannot be reached from here, for example after a rewritten history. A bounded
    // scan is allowed only if there are no intents to duplicate or the caller forces it.
    if (state->intent_count == 0 || options.force) {
      spdlog::warn("infer_history guard: cursor {} unreachable ({}); proceeding with bounded scan (force={}, intentCount={})",
                   cursor, between.error().message(), options.force, state->intent_count);
      return proceed(kBoundedScan, AutoModeResolution{kBoundedScan, "fallback-rewritten", cursor}, on_default);
    }
    spdlog::warn("infer_history guard: cursor {} unreachable ({}) and repo populated (intentCount={}) — needs decision",
                 cursor, between.error().message(), state->intent_count);
    return blocked("populated_repo_no_clean_resume", *state, *head, on_default);
  }
  if (state->intent_count == 0) {
    spdlog::info("infer_history guard: genuine first run (no cursor, no intents) — bounded scan of {}", kBoundedScan);
    return proceed(kBoundedScan, AutoModeResolution{kBoundedScan, "first-run", {}}, on_default);
  }
  // A forced run reports the same "first-run" mode as a real first run; only the log line tells
  // them apart.
  if (options.force) {
    spdlog::warn("infer_history guard: populated repo, no cursor, force=true — bounded scan of {}", kBoundedScan);
    return proceed(kBoundedScan, AutoModeResolution{kBoundedScan, "first-run", {}}, on_default);
  }
  spdlog::warn("infer_history guard: repo populated (intentCount={}) but no resume cursor — needs decision",
               state->intent_count);
  return blocked("populated_repo_no_clean_resume", *state, *head, on_default);
}

// Both "a..b" and "a...b" give (a, b), and "c^!" gives (c^, c). A missing endpoint, as in "a..",
// or a lone revision gives nullopt.
std::optional<std::pair<std::string, std::string>> parse_range_endpoints(std::string_view range) {
  std::optional<std::pair<std::string, std::string>> out;
  if (auto dots = range.find(".."); dots != std::string_view::npos) {
    std::string_view start = range.substr(0, dots);
    std::string_view end = range.substr(dots + 2);
    if (!end.empty() && end.front() == '.') end.remove_prefix(1);
    if (start.empty() || end.empty()) return std::nullopt;
    out.emplace(std::string(start), std::string(end));
  } else if (range.size() > 2 && range.ends_with("^!")) {
    std::string commit(range.substr(0, range.size() - 2));
    out.emplace(commit + "^", commit);
  } else {
    return std::nullopt;
  }
  // The check follows the split because a dash can start the second endpoint, as in "main..-x".
  if (looks_like_option(out->first) || looks_like_option(out->second)) return std::nullopt;
  return out;
}

// With --verify git must resolve exactly one object, and --end-of-options keeps the revision from
// being read as a flag. Every failure becomes nullopt.
std::optional<std::string> rev_parse(const std::string& repo_path, const std::string& revision) {
  if (looks_like_option(revision)) return std::nullopt;
  auto run = support::git::run({"-C", repo_path, "rev-parse", "--verify", "--end-of-options", revision});
  if (!run.ok() || !run->success()) return std::nullopt;
  if (!support::utf8::is_valid(run->stdout_text)) return std::nullopt;
  auto text = support::text::trimmed(run->stdout_text);
  if (text.empty()) return std::nullopt;
  return text;
}

// Git answers through its exit status, so a failed call and a plain "no" both come back as false.
// Equal strings count as ancestors without running git.
bool is_ancestor(const std::string& repo_path, const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (looks_like_option(a) || looks_like_option(b)) return false;
  auto run = support::git::run({"-C", repo_path, "merge-base", "--is-ancestor", a, b});
  return run.ok() && run->success();
}

std::optional<std::string> compute_range_cursor_advance(const std::string& repo_path, const std::string& range,
                                                        services::api::ApiService& api) {
  auto ends = parse_range_endpoints(range);
  if (!ends) return std::nullopt;
  auto start = rev_parse(repo_path, ends->first);
  if (!start) return std::nullopt;
  auto end = rev_parse(repo_path, ends->second);
  if (!end) return std::nullopt;
  auto repo = Git2Repository::open(repo_path);
  if (!repo.ok()) return std::nullopt;
  auto origin = repo->get_remotes();
  if (!origin) return std::nullopt;
  auto state = read_cursor(api, *origin);
  if (!state.ok() || !state->cursor) return std::nullopt;
  // The cursor must lie between start and end. In a linear history A-B-C-D-E with the cursor at C,
  // range B..E moves it to E; D..E would leave D uncovered, and A..B would move the cursor back,
  // so both give nullopt.
  if (is_ancestor(repo_path, *state->cursor, *end) && is_ancestor(repo_path, *start, *state->cursor)) return end;
  return std::nullopt;
}

}  // namespace quorrel::services::inference::pipeline
