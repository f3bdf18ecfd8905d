// Fetch and unshallow of origin, with credentials from the ssh agent, key files or helpers.
#include "quorrel/services/git/fetch.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/paths.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_handles.hpp"
#include "support/git.hpp"
#include "support/lines.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::git::git2_repository {

namespace fs = std::filesystem;
using namespace handles;
using support::Error;

namespace {

constexpr const char* kKeyFiles[] = {"id_ed25519", "id_rsa", "id_ecdsa"};

bool has_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}


// Variables that would point a git child at another repository than the one we name.
const std::vector<std::string> kRepositoryEnv = {
    "GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE"};

}  // namespace

std::optional<std::pair<std::string, std::string>> ask_credential_helpers(
    std::string_view url, const std::optional<std::string>& username) {
  ensure_libgit2_initialized();
  git_config* cfg = nullptr;
  if (git_config_open_default(&cfg) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  git_config_free(cfg);
  // A line break would let the address smuggle extra attributes into the helper protocol.
  if (has_line_break_or_nul(url) || (username && has_line_break_or_nul(*username))) {
    return std::nullopt;
  }

  std::string request = "url=" + std::string(url) + "\n";
  if (username && !username->empty()) request += "username=" + *username + "\n";
  request += "\n";

  support::process::Options options;
  options.cwd = "/";
  options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}};
  options.env_remove = kRepositoryEnv;
  options.env_remove.push_back("GIT_ASKPASS");
  options.env_remove.push_back("SSH_ASKPASS");
  options.stdin_data = std::move(request);
  // An empty askPass and no terminal prompt: only the configured helpers may answer.
  auto run = support::git::run({"-c", "core.askPass=", "credential", "fill"}, std::move(options));
  if (!run.ok() || !run->success()) return std::nullopt;

  std::optional<std::string> user;
  std::optional<std::string> password;
  support::lines::Reader lines(run->stdout_text);
  while (const auto next = lines.next()) {
    const std::string_view line = *next;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key == "username") user = std::string(value);
    if (key == "password") password = std::string(value);
  }
  if (!user || !password) return std::nullopt;
  return std::make_pair(std::move(*user), std::move(*password));
}

CredentialProvider::CredentialProvider(std::optional<fs::path> home) : home_(std::move(home)) {}

std::optional<CredentialCandidate> CredentialProvider::next(
    std::string_view url, const std::optional<std::string>& username_from_url,
    unsigned int allowed) {
  if ((allowed & GIT_CREDENTIAL_SSH_KEY) != 0) {
    const std::string user = username_from_url.value_or("git");
    if (offered_.insert("agent\n" + user).second) {
      return CredentialCandidate{CredentialCandidate::Kind::SshAgent, user, {}, {}};
    }
    if (home_) {
      for (const char* name : kKeyFiles) {
        fs::path key = *home_ / ".ssh" / name;
        std::error_code ec;
        if (!fs::exists(key, ec)) continue;
        if (offered_.insert("key\n" + user + "\n" + key.native()).second) {
          return CredentialCandidate{CredentialCandidate::Kind::SshKeyFile, user, key, {}};
        }
      }
    }
  }
  if ((allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) != 0) {
    if (offered_.insert("helper\n" + std::string(url)).second) {
      if (auto answer = ask_credential_helpers(url, username_from_url)) {
        return CredentialCandidate{CredentialCandidate::Kind::UserPassword, answer->first, {},
                                   answer->second};
      }
    }
  }
  return std::nullopt;
}

AuthCallbacks::AuthCallbacks(std::optional<fs::path> home) : provider_(std::move(home)) {
  git_remote_init_callbacks(&callbacks_, GIT_REMOTE_CALLBACKS_VERSION);
  callbacks_.credentials = &AuthCallbacks::acquire;
  callbacks_.payload = this;
}

int AuthCallbacks::acquire(git_credential** out, const char* url, const char* username_from_url,
                           unsigned int allowed_types, void* payload) {
  auto* self = static_cast<AuthCallbacks*>(payload);
  std::optional<std::string> user;
  if (username_from_url != nullptr && username_from_url[0] != '\0') user = username_from_url;
  const std::string address = url == nullptr ? std::string() : std::string(url);
  while (auto candidate = self->provider_.next(address, user, allowed_types)) {
    int rc = -1;
    switch (candidate->kind) {
      case CredentialCandidate::Kind::SshAgent:
        rc = git_credential_ssh_key_from_agent(out, candidate->username.c_str());
        break;
      case CredentialCandidate::Kind::SshKeyFile:
        rc = git_credential_ssh_key_new(out, candidate->username.c_str(), nullptr,
                                        candidate->key_file.c_str(), nullptr);
        break;
      case CredentialCandidate::Kind::UserPassword:
        rc = git_credential_userpass_plaintext_new(out, candidate->username.c_str(),
                                                   candidate->password.c_str());
        break;
    }
    if (rc == 0) return 0;
  }
  git_error_set_str(GIT_ERROR_CALLBACK, "No valid credentials found");
  return GIT_EUSER;
}

std::unique_ptr<AuthCallbacks> create_auth_callbacks() {
  std::optional<fs::path> home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = fs::path(h);
  } else if (fs::path p = app::paths::home_dir(); !p.empty() && p != ".") {
    home = p;
  }
  return std::make_unique<AuthCallbacks>(std::move(home));
}

Status Git2Repository::fetch_all() const {
  // The origin is read from the configuration and fetched as an anonymous remote: looking it
  // up by name leaks memory in libgit2 (see read_remote_urls).
  auto origin = read_remote_url(repo_, "origin");
  if (!origin.ok() || !origin->exists) return Error("Failed to find remote 'origin'");
  if (!origin->url || origin->url->empty()) {
    return Error("Failed to find remote 'origin'", Error("it has no URL"));
  }
  std::vector<std::string> configured;
  {
    git_config* raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, repo_) != 0) {
      return last_git_error().context("Failed to fetch all branches");
    }
    Config config(raw_config);
    const int read = git_config_get_multivar_foreach(
        config.get(), "remote.origin.fetch", nullptr,
        [](const git_config_entry* entry, void* payload) {
          if (entry->value != nullptr && support::utf8::is_valid(entry->value)) {
            static_cast<std::vector<std::string>*>(payload)->emplace_back(entry->value);
          }
          return 0;
        },
        &configured);
    if (read != 0 && read != GIT_ENOTFOUND) return last_git_error().context("Failed to fetch all branches");
  }
  git_remote_create_options create = GIT_REMOTE_CREATE_OPTIONS_INIT;
  create.repository = repo_;
  create.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
  git_remote* raw = nullptr;
  if (git_remote_create_with_opts(&raw, origin->url->c_str(), &create) != 0) {
    return last_git_error().context("Failed to find remote 'origin'");
  }
  Remote remote(raw);
  auto auth = create_auth_callbacks();
  git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
  opts.callbacks = auth->callbacks();
  spdlog::info("Fetching all branches from origin");

  std::vector<char*> refspecs;
  for (std::string& spec : configured) refspecs.push_back(spec.data());
  git_strarray list{refspecs.data(), refspecs.size()};
  if (git_remote_fetch(remote.get(), &list, &opts, nullptr) != 0) {
    return last_git_error().context("Failed to fetch all branches");
  }
  return {};
}

Status Git2Repository::unshallow() const {
  if (!is_shallow()) return {};
  if (auto origin = read_remote_url(repo_, "origin"); !origin.ok() || !origin->exists) {
    return Error("Failed to find remote 'origin'");
  }
  // The fetch runs unasked, so a program that only the repository's own config names (how to
  // reach the origin, where to find credentials) is never started for it.
  auto named = support::git::run({"--git-dir=" + git_dir(repo_).native(), "config", "--show-scope",
                                  "--name-only", "--get-regexp",
                                  "^(core\\.sshcommand|core\\.gitproxy|credential\\.(.*\\.)?helper)$"},
                                 {.cwd = workspace_path_, .env_remove = kRepositoryEnv});
  if (!named.ok()) return named.error().context("Failed to unshallow repository");
  support::lines::Reader lines(named->stdout_text);
  while (const auto next = lines.next()) {
    const std::string_view line = *next;
    if (line.starts_with("local\t") || line.starts_with("worktree\t")) {
      return Error("Failed to unshallow repository",
                   Error(fmt::format("the repository's own config sets {}; fetch its history by hand",
                                     line.substr(line.find('\t') + 1))));
    }
  }
  spdlog::info("Converting shallow repository to full clone");

  // git itself deepens the history and drops the shallow marker; the branch tips land in
  // the remote-tracking namespace, so no local branch and no checked-out tree moves.
  auto run = support::git::run({"--git-dir=" + git_dir(repo_).native(), "fetch", "--unshallow", "origin",
                                "+refs/heads/*:refs/remotes/origin/*"},
                               {.cwd = workspace_path_,
                                .env_set = {{"GIT_TERMINAL_PROMPT", "0"}},
                                .env_remove = kRepositoryEnv});
  if (!run.ok()) return run.error().context("Failed to unshallow repository");
  if (!run->success()) {
    return Error("Failed to unshallow repository", Error(support::text::trimmed(support::utf8::lossy(run->stderr_text))));
  }
  if (is_shallow()) {
    return Error("Failed to unshallow repository", Error("the clone is still shallow after the fetch"));
  }
  spdlog::info("Repository successfully unshallowed");
  return {};
}

}  // namespace quorrel::services::git::git2_repository
