// The feature record routes, each forwarded to the cloud service.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quorrel::state {
class Binder;
}
namespace quorrel::services::api {
class ApiService;
}

// The feature records stored by the cloud service, read and edited through it unchanged:
// count, list, get, mutations, create, patch, merge, split and delete.
namespace quorrel::handlers::feature {

struct Route {
  std::string_view action;
  std::string_view method;
  bool needs_id;
  // Body: none, the whole data, or the data without "id".
  enum class Body { None, Whole, WithoutId } body;
  // The cloud path, with {origin} and {id} where they go.
  std::string_view path;
};

// The cloud path of the request; the origin and the id are percent-encoded.
support::Result<std::string> path_for(const Route& route, const std::string& origin, const std::string& id);

// Binds every route's action of the "feature" domain.
void bind_crud_actions(state::Binder& binder);

}  // namespace quorrel::handlers::feature
