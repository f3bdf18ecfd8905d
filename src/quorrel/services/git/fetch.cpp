// Fetch and unshallow of origin, with credentials from the ssh agent, key files or helpers.
#include "quorrel/services/git/fetch.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_handles.hpp"
#include "support/git.hpp"
#include "support/lines.hpp"
#include "support/paths.hpp"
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

using Refspec = Handle<git_refspec, git_refspec_free>;
using Odb = Handle<git_odb, git_odb_free>;
using ReferenceIterator = Handle<git_reference_iterator, git_reference_iterator_free>;

// The folder of an origin that libgit2 reaches through its local transport, when the address
// names it plainly: an absolute path, or a file:// address without escapes. A relative path
// is left to libgit2, which reads it against the process's folder.
std::optional<fs::path> local_remote_folder(std::string_view url) {
  constexpr std::string_view kFile = "file://";
  if (url.size() >= kFile.size() &&
      std::equal(kFile.begin(), kFile.end(), url.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    url.remove_prefix(kFile.size());
    if (!url.starts_with('/') || url.find('%') != std::string_view::npos) return std::nullopt;
    return fs::path(url);
  }
  // With a colon it is an ssh address to libgit2.
  if (url.find(':') != std::string_view::npos || !url.starts_with('/')) return std::nullopt;
  return fs::path(url);
}

struct RemoteRef {
  std::string name;
  git_oid target;
};

// Every ref of a repository on this machine with what it resolves to, as its fetch lists
// them, read in one pass over its refs; the fetch looks each one up again. None when it cannot
// be read or a ref does not resolve: the fetch then says why.
std::optional<std::vector<RemoteRef>> list_local_refs(const fs::path& folder) {
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Repository remote(raw);
  git_reference_iterator* it_raw = nullptr;
  if (git_reference_iterator_new(&it_raw, remote.get()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  ReferenceIterator it(it_raw);
  std::vector<RemoteRef> refs;
  git_reference* ref_raw = nullptr;
  int rc = 0;
  while ((rc = git_reference_next(&ref_raw, it.get())) == 0) {
    Reference ref(ref_raw);
    Reference resolved;
    if (git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT) {
      git_reference* r = nullptr;
      if (git_reference_resolve(&r, ref.get()) != 0) break;
      resolved.reset(r);
    }
    const git_oid* target = git_reference_target(resolved ? resolved.get() : ref.get());
    if (target == nullptr) break;
    refs.push_back(RemoteRef{git_reference_name(ref.get()), *target});
  }
  if (rc != GIT_ITEROVER) {
    git_error_clear();
    return std::nullopt;
  }
  return refs;
}

// Whether fetching `refs` through `specs` would change this repository, as libgit2's fetch of
// an unnamed remote decides it: a matched ref whose destination is missing or elsewhere, or
// an object that is not here. Such a fetch follows no tags. None when it cannot tell, e.g.
// for a refspec libgit2 completes against the origin's refs.
std::optional<bool> fetch_would_change(git_repository* repo, const std::vector<RemoteRef>& refs,
                                       const std::vector<std::string>& specs) {
  if (specs.empty()) return std::nullopt;  // the fetch takes the origin's HEAD then
  std::vector<Refspec> parsed;
  for (const std::string& text : specs) {
    git_refspec* raw = nullptr;
    if (git_refspec_parse(&raw, text.c_str(), 1) != 0) {
      git_error_clear();
      return std::nullopt;
    }
    Refspec spec(raw);
    const char* src = git_refspec_src(spec.get());
    const char* dst = git_refspec_dst(spec.get());
    if (src == nullptr || !std::string_view(src).starts_with("refs/")) return std::nullopt;
    if (dst != nullptr && !std::string_view(dst).starts_with("refs/")) return std::nullopt;
    parsed.push_back(std::move(spec));
  }
  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, repo) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Odb odb(odb_raw);
  for (const RemoteRef& ref : refs) {
    int valid = 0;
    if (git_reference_name_is_valid(&valid, ref.name.c_str()) != 0 || valid == 0) continue;
    for (const Refspec& spec : parsed) {
      if (git_refspec_src_matches(spec.get(), ref.name.c_str()) == 0) continue;
      if (git_odb_exists(odb.get(), &ref.target) == 0) return true;
      if (git_refspec_dst(spec.get()) == nullptr) continue;  // FETCH_HEAD only
      Buf dst;
      if (git_refspec_transform(&dst.buf, spec.get(), ref.name.c_str()) != 0) {
        git_error_clear();
        return std::nullopt;
      }
      git_oid here;
      const int rc = git_reference_name_to_id(&here, repo, dst.buf.ptr);
      if (rc == GIT_ENOTFOUND) return true;
      if (rc != 0) {
        git_error_clear();
        return std::nullopt;
      }
      if (!git_oid_equal(&here, &ref.target)) return true;
    }
  }
  return false;
}

// The configured refspecs that write only remote-tracking refs (or FETCH_HEAD alone). One that
// writes a local branch (`+refs/heads/*:refs/heads/*` exists in the wild) would move the
// checked-out branch under its index and leave the user's commits in the reflog alone, which
// git's own fetch refuses to do; one that cannot be read is left out as well. When nothing is
// left of a non-empty list, origin's branches go to their usual tracking refs.
std::vector<std::string> tracking_refspecs(const std::vector<std::string>& configured) {
  std::vector<std::string> kept;
  for (const std::string& text : configured) {
    git_refspec* raw = nullptr;
    if (git_refspec_parse(&raw, text.c_str(), 1) != 0) {
      git_error_clear();
      spdlog::warn("Fetch refspec {} cannot be read; left out", text);
      continue;
    }
    Refspec spec(raw);
    const char* dst = git_refspec_dst(spec.get());
    if (dst == nullptr || *dst == '\0' || std::string_view(dst).starts_with("refs/remotes/")) {
      kept.push_back(text);
    } else {
      spdlog::warn("Fetch refspec {} writes outside refs/remotes/; left out", text);
    }
  }
  if (kept.empty() && !configured.empty()) kept.emplace_back("+refs/heads/*:refs/remotes/origin/*");
  return kept;
}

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
  } else if (fs::path p = support::paths::home_dir(); !p.empty() && p != ".") {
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
  std::vector<std::string> configured = tracking_refspecs(origin->fetch);
  spdlog::info("Fetching all branches from origin");

  if (const auto folder = local_remote_folder(*origin->url)) {
    if (auto heads = list_local_refs(*folder)) {
      if (fetch_would_change(repo_, *heads, configured) == false) {
        spdlog::info("Origin has nothing this clone lacks: nothing to fetch");
        return {};
      }
    }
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
  // reach the origin, its remote helper, where to find credentials, how to list the refs of
  // the object stores it borrows from) is never started for it.
  auto named = support::git::run({"--git-dir=" + git_dir(repo_).native(), "config", "--show-scope",
                                  "--name-only", "--get-regexp",
                                  "^(core\\.sshcommand|core\\.gitproxy|core\\.alternaterefscommand|"
                                  "remote\\.origin\\.vcs|credential\\.(.*\\.)?helper)$"},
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
  // the remote-tracking namespace, so no local branch and no checked-out tree moves. An empty
  // refmap keeps the configured refspecs from mapping them anywhere else as well.
  auto run = support::git::run({"--git-dir=" + git_dir(repo_).native(), "fetch", "--unshallow", "--refmap=",
                                "origin", "+refs/heads/*:refs/remotes/origin/*"},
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
