// Credentials offered to a fetch, in order of preference, and their libgit2 callbacks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <git2.h>

namespace quorrel::services::git::git2_repository {

// One credential the fetch may offer to the server.
struct CredentialCandidate {
  enum class Kind { SshAgent, SshKeyFile, UserPassword };
  Kind kind = Kind::SshAgent;
  std::string username;
  std::filesystem::path key_file;  // SshKeyFile
  std::string password;            // UserPassword; never logged
};

// Hands out, for one fetch, the credentials in order of preference: the ssh agent, the key
// files of ~/.ssh, then the answer of the configured git credential helpers. Each candidate
// is offered once; after the last one the fetch fails with "No valid credentials found".
class CredentialProvider {
 public:
  // `home`: the user's home folder, or none when it is not known.
  explicit CredentialProvider(std::optional<std::filesystem::path> home);

  // The next candidate the transport allows (`allowed`: git_credential_t bits), if any.
  std::optional<CredentialCandidate> next(std::string_view url,
                                          const std::optional<std::string>& username_from_url,
                                          unsigned int allowed);

 private:
  std::optional<std::filesystem::path> home_;
  std::set<std::string> offered_;
};

// What the configured credential helpers answer for `url` (and the user name, when the
// address names one), asked through `git credential fill` without any prompt. None when
// no helper gives both a user name and a password.
std::optional<std::pair<std::string, std::string>> ask_credential_helpers(
    std::string_view url, const std::optional<std::string>& username);

// Remote callbacks whose only callback supplies credentials; serves one fetch.
class AuthCallbacks {
 public:
  explicit AuthCallbacks(std::optional<std::filesystem::path> home);
  AuthCallbacks(const AuthCallbacks&) = delete;
  AuthCallbacks& operator=(const AuthCallbacks&) = delete;

  const git_remote_callbacks& callbacks() const { return callbacks_; }

 private:
  static int acquire(git_credential** out, const char* url, const char* username_from_url,
                     unsigned int allowed_types, void* payload);

  CredentialProvider provider_;
  git_remote_callbacks callbacks_;
};

// Callbacks for one fetch, with the home folder of the current user.
std::unique_ptr<AuthCallbacks> create_auth_callbacks();

}  // namespace quorrel::services::git::git2_repository
