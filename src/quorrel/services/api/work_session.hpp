// Work bound to the session it started in, and the token road of the requests such work
// builds itself (uploads).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quorrel/services/api/api_service.hpp"
#include "support/error.hpp"
#include "support/http_client.hpp"

namespace quorrel::services::api {

// The one rule for work that waits. It takes its session when it starts (here()), binds each
// thread that works for it to that session (Scope), and checks it (check()) whenever it comes
// back from a wait, before it writes shared state (stores, caches, a project's upload memory),
// calls the cloud or touches a child: once the session has ended it stops there as an error,
// changing nothing. Its cloud calls take their token through the binding, never whatever is
// current. A writer checks while it holds the lock of what it writes: a session's end counts
// the change first and empties that state afterwards under the same lock, so the write lands
// before the emptying or not at all.
class WorkSession {
 public:
  WorkSession() = default;
  // The calling thread's working session: its binding, else the current one. Without a
  // service the work belongs to no session and is never stopped.
  static WorkSession here(std::shared_ptr<const ApiService> api);

  bool current() const;
  // sign_in_changed_error() once the session has ended.
  support::Status check() const;

  // Binds the calling thread to the session for the scope.
  class Scope {
   public:
    explicit Scope(const WorkSession& session);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::optional<SignInBinding> binding_;
  };

 private:
  std::shared_ptr<const ApiService> api_;
  std::uint64_t generation_ = 0;
};

// The road of every call for a request the caller builds and reads itself (uploads, a graph
// delta): `request`, without its bearer, goes out with the working session's token, renewed
// near expiry, and after a refusal of that token one refresh and the same request, body and
// parts kept, once more. The reply comes back whatever its status. A refused refresh ends the
// session as it does for any call and is the error ("AUTH_EXPIRED: ..."); a refresh that could
// not be made is "Token refresh failed (network): ...".
support::Result<support::http::Response> send_with_token(ApiService& api, support::http::Request request);

}  // namespace quorrel::services::api
