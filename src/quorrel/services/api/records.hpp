// Account, token and project records exchanged with the cloud and kept in settings.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/record.hpp"

// Account, token and project-list records exchanged with the cloud service and kept in the
// settings store. Written records always carry every listed key (null for none).
namespace quorrel::services::api {

using support::Result;

// The signed-in user as the cloud service describes it. Keys it does not list travel along
// in `extra`, so a user read from the service and written to the store loses nothing.
struct User {
  std::string id;  // "_id"
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> avatar;
  std::optional<std::string> company;
  std::optional<std::string> phone;
  std::optional<std::string> created_at;  // "createdAt"
  std::optional<std::string> updated_at;  // "updatedAt"
  std::optional<std::string> lang;
  std::optional<bool> active;
  std::map<std::string, nlohmann::json> extra;

  // From an object only.
  static Result<User> from_json(const nlohmann::json& value);
  nlohmann::json to_json() const;

  bool operator==(const User&) const = default;
  static const support::record::Spec& record_spec();  // the listed keys only
};

struct TokenInfo {
  std::optional<std::string> id;  // "_id"
  std::string token;
  std::string expires;  // RFC 3339 with offset
  std::optional<std::string> user;
  std::optional<std::string> kind;
  std::optional<bool> denied;
  std::optional<std::string> created_at;  // "createdAt"

  static Result<TokenInfo> from_json(const nlohmann::json& value);
  nlohmann::json to_json() const;

  bool operator==(const TokenInfo&) const = default;
  static const support::record::Spec& record_spec();
};

struct Tokens {
  TokenInfo access;
  TokenInfo refresh;

  static Result<Tokens> from_json(const nlohmann::json& value);
  nlohmann::json to_json() const;

  bool operator==(const Tokens&) const = default;
  static const support::record::Spec& record_spec();
};

// Reply of sign-in and token refresh; read, never written.
struct AuthResponse {
  User user;
  Tokens tokens;

  static Result<AuthResponse> from_json(const nlohmann::json& value);
  // A reply body: one JSON value, a key given twice in one object refused.
  static Result<AuthResponse> from_text(std::string_view text);
};

// Body of the sign-in request, keys in this order. The password is never logged or stored.
struct AuthCredentials {
  std::string email;
  std::string password;

  nlohmann::ordered_json to_json() const;
};

// One recently opened repository; `last_accessed` is milliseconds since the Unix epoch.
struct RecentProject {
  std::string root;
  std::string name;
  std::string origin;
  std::optional<std::string> branch;
  std::int64_t last_accessed = 0;

  // Stamped with the current UTC time.
  static RecentProject make(std::string root, std::string name, std::string origin,
                            std::optional<std::string> branch);

  static Result<RecentProject> from_json(const nlohmann::json& value);
  nlohmann::json to_json() const;

  bool operator==(const RecentProject&) const = default;
  static const support::record::Spec& record_spec();
};

// A user-defined group of projects. The id "default" is the virtual Default workspace.
struct ProjectGroup {
  std::string id;
  std::string name;
  std::int64_t order = 0;

  static Result<ProjectGroup> from_json(const nlohmann::json& value);
  nlohmann::json to_json() const;

  bool operator==(const ProjectGroup&) const = default;
  static const support::record::Spec& record_spec();
};

// One named prompt of the signed catalogue.
struct PromptEntry {
  std::string id;
  std::uint32_t version = 0;
  std::string system;

  static Result<PromptEntry> from_json(const nlohmann::json& value);
  nlohmann::json to_json() const;

  bool operator==(const PromptEntry&) const = default;
  static const support::record::Spec& record_spec();
};

// The client's in-memory sign-in. Signed in only while both are present.
struct AuthState {
  std::optional<Tokens> tokens;
  std::optional<User> user;

  // Takes the reply's tokens and user in place of the held ones. Persists nothing.
  void set_auth(AuthResponse response);
};

// AuthState behind its own mutex, shared with background refresh tasks. The mutex is a leaf:
// held only to copy or replace values, never across a network wait or another lock.
class SharedAuthState {
 public:
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(state_);
  }
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(std::as_const(state_));
  }

 private:
  mutable std::mutex mu_;
  AuthState state_;
};

}  // namespace quorrel::services::api
