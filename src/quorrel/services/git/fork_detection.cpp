// Fork detection of a checkout through gh, falling back to the names of its remotes.
#include "quorrel/services/git/fork_detection.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include <git2.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_handles.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/lowercase.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"
#include "support/text.hpp"
#include "support/json.hpp"

namespace quorrel::services::git::fork_detection {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

namespace {


// Log text for an optional value: absent prints None and an empty string prints Some(""), so the
// two stay distinct in the fork log line.
std::string debug_opt(const std::optional<std::string>& v) {
  if (!v) return "None";
  return fmt::format("Some(\"{}\")", *v);
}

// An error from here means that gh did not run to its end. A run that ended with a failing exit
// code still comes back as a value, so both callers check success() before they read the output.
Result<support::process::Output> run_gh(const fs::path& root, std::vector<std::string> args,
                                        std::chrono::milliseconds timeout) {
  support::process::Options options;
  options.argv.push_back("gh");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = root;
  options.timeout = timeout;
  Result<support::process::Output> run = support::process::run(options);
  if (!run.ok()) return run;
  // A stalled run becomes an error, so callers never parse the partial output of a killed gh. Only
  // the first argument is named: a stalled probe reads "gh repo timed out after 10000 ms" at the
  // default limit.
  if (run->timed_out) {
    return support::make_error(support::ErrorKind::timeout, "gh {} timed out after {} ms",
                               args.empty() ? "" : args.front(), timeout.count());
  }
  return run;
}

Result<ParsedGhRepoView> probe(const fs::path& root, std::chrono::milliseconds timeout) {
  auto run = run_gh(root, {"repo", "view", "--json", "parent,url,isFork"}, timeout);
  if (!run.ok()) return run.error();
  if (!run->success()) {
    // gh's error text may hold any bytes, so it is made valid UTF-8 before it goes into a message.
    return support::make_error("gh repo view failed: {}",
                               support::text::trimmed(support::utf8::lossy(run->stderr_text)));
  }
  return parse_gh_repo_view(run->stdout_text);
}

// The login is that of the account gh is signed in with; it is not read from the checkout's
// address.
Result<std::string> lookup_login(const fs::path& root, std::chrono::milliseconds timeout) {
  auto run = run_gh(root, {"api", "user", "--jq", ".login"}, timeout);
  if (!run.ok()) return run.error();
  if (!run->success()) {
    return support::make_error("gh api user failed: {}",
                               support::text::trimmed(support::utf8::lossy(run->stderr_text)));
  }
  if (!support::utf8::is_valid(run->stdout_text)) {
    return Error("gh api user returned invalid UTF-8");
  }
  std::string login = support::text::trimmed(run->stdout_text);
  // An empty login counts as a failure, so the caller falls back to the owner in the address
  // instead of keeping an author with a blank user.
  if (login.empty()) return Error("gh api user returned empty login");
  return login;
}

// Remote name to address, for the repository exactly at `root` (no discovery upward).
std::map<std::string, std::string> read_remotes(const fs::path& root) {
  using namespace git2_repository::handles;
  // libgit2 must be initialised before any other call into it, so this stays ahead of the open.
  git2_repository::ensure_libgit2_initialized();
  std::map<std::string, std::string> out;
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    spdlog::warn("fork_detection: could not open repo for remote read: {}",
                 git2_repository::last_git_error().message());
    return out;
  }
  // From here the handle owns the raw repository and frees it on every return below.
  Repository repo(raw);
  // Not libgit2's remote listing and lookup, which leak memory on every call.
  auto remotes = git2_repository::read_remote_urls(repo.get());
  // An unreadable remote list gives the same empty map as a failed open, which the caller takes as
  // "not a fork".
  if (!remotes.ok()) return out;
  for (auto& [name, remote] : *remotes) {
    // Remotes without a usable address are left out, so an "origin" with an empty address counts
    // as no origin at all.
    if (!remote.url || remote.url->empty() || !support::utf8::is_valid(*remote.url)) continue;
    out.emplace(name, std::move(*remote.url));
  }
  git_error_clear();
  return out;
}

bool contains_gitlab(std::string_view address) {
  return support::text::to_lower_ascii(address).find("gitlab.") != std::string::npos;
}

}  // namespace

// Only malformed JSON is an error. Valid JSON that is not an object, or lacks the expected fields,
// leaves the defaults: no addresses and not a fork.
Result<ParsedGhRepoView> parse_gh_repo_view(std::string_view json_text) {
  auto read = support::json::parse(json_text);
  if (!read.ok()) return Error("gh repo view returned invalid JSON");
  const nlohmann::json& v = read.value();
  ParsedGhRepoView out;
  if (v.is_object()) {
    if (auto u = v.find("url"); u != v.end() && u->is_string()) out.url = u->get<std::string>();
    auto parent = v.find("parent");
    bool has_parent = parent != v.end() && !parent->is_null();
    // A boolean isFork decides; only without one does a non-null parent imply a fork.
    if (auto f = v.find("isFork"); f != v.end() && f->is_boolean()) {
      out.is_fork = f->get<bool>();
    } else {
      out.is_fork = has_parent;
    }
    // The parent's address is kept only for a fork. With isFork true and parent null, the result
    // is a fork whose upstream is unknown.
    if (out.is_fork && has_parent && parent->is_object()) {
      if (auto pu = parent->find("url"); pu != parent->end() && pu->is_string()) {
        out.parent_url = pu->get<std::string>();
      }
    }
  }
  return out;
}

std::optional<ForkAuthor> fork_author_from_origin(const std::optional<std::string>& address,
                                                  const std::string& platform) {
  if (!address) return std::nullopt;
  const std::string text = support::text::trimmed(*address);
  if (text.empty()) return std::nullopt;

  std::optional<std::string> owner;
  if (auto colon = text.find(':'); colon != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(colon + 1);
    if (rest.find("//") == std::string_view::npos) {
      std::string_view candidate = rest.substr(0, rest.find('/'));
      // A first part with a dot is not taken as an owner here. For "git@host:a.b/tool" the path
      // form then finds "git@host:a.b", refuses it for its colon, and the result is none.
      if (!candidate.empty() && candidate.find('.') == std::string_view::npos) {
        owner = std::string(candidate);
      }
    }
  }
  if (!owner) {
    std::string_view path(text);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
      auto slash = path.find('/', start);
      pieces.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    std::string_view candidate = pieces[pieces.size() - 2];
    if (candidate.empty() || candidate.find(':') != std::string_view::npos) return std::nullopt;
    owner = std::string(candidate);
  }
  return ForkAuthor{platform, *owner, text};
}

ForkInfo detect_fork_blocking(const fs::path& project_root, std::chrono::milliseconds gh_timeout) {
  const std::string root_text = project_root.string();
  Result<ParsedGhRepoView> parsed = probe(project_root, gh_timeout);
  if (parsed.ok()) {
    // A successful answer from gh is final: when it says "not a fork", the remotes are not
    // consulted, even if an "upstream" exists.
    if (!parsed->is_fork) {
      spdlog::info("fork_detection: {} is canonical", root_text);
      return ForkInfo{};
    }
    std::optional<ForkAuthor> author;
    Result<std::string> login = lookup_login(project_root, gh_timeout);
    if (login.ok()) {
      author = ForkAuthor{"github", *login, parsed->url.value_or("")};
    } else {
      spdlog::debug("fork_detection: gh author lookup failed ({}); using remote heuristic",
                    login.error().chain());
      // If gh gave no address either, the author is none, but the checkout is still reported as a
      // fork.
      author = fork_author_from_origin(parsed->url, "github");
    }
    spdlog::info("fork_detection: {} is a fork (upstream={}, fork_origin={})", root_text,
                 debug_opt(parsed->parent_url), debug_opt(parsed->url));
    return ForkInfo{parsed->parent_url, parsed->url, author, true};
  }

  spdlog::debug("fork_detection: gh probe failed for {} ({}); falling back to remote-name heuristic",
                root_text, parsed.error().chain());
  std::map<std::string, std::string> remotes = read_remotes(project_root);
  auto origin = remotes.find("origin");
  auto upstream = remotes.find("upstream");
  // The names alone prove a fork only when both remotes exist and differ; a missing remote or two
  // equal addresses give the default "not a fork".
  if (origin == remotes.end() || upstream == remotes.end() || origin->second == upstream->second) {
    return ForkInfo{};
  }
  // Remote addresses may carry a user name or token; they never leave in that form.
  std::string origin_address = intents::intent_types::strip_url_credentials(origin->second);
  std::string upstream_address = intents::intent_types::strip_url_credentials(upstream->second);
  // Any address without "gitlab." is labelled "github", whatever its host.
  std::string platform = contains_gitlab(origin_address) ? "gitlab" : "github";
  return ForkInfo{upstream_address, origin_address,
                  fork_author_from_origin(origin_address, platform), true};
}

Result<ForkInfo> detect_fork(const fs::path& project_root, std::chrono::milliseconds gh_timeout) {
  // The fallbacks inside already absorb gh and remote failures that come back as results; this
  // turns thrown exceptions into an error, so none reaches the caller.
  try {
    return detect_fork_blocking(project_root, gh_timeout);
  } catch (const std::exception& e) {
    return support::make_error("fork detection failed: {}", e.what());
  } catch (...) {
    return Error("fork detection failed");
  }
}

}  // namespace quorrel::services::git::fork_detection
