// The feature record routes: method, id, body and cloud path of each action.
#include "quorrel/handlers/feature/crud.hpp"

#include <array>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/handlers/api_passthrough.hpp"
#include "quorrel/state.hpp"
#include "support/text.hpp"

namespace quorrel::handlers::feature {

using nlohmann::json;
namespace pt = api_passthrough;

namespace {

using B = Route::Body;
// One table drives all nine actions: bind_crud_actions binds a handler for each row, and forward
// reads the row to learn which fields to require, which body to send and which path to fill. In a
// row, needs_id must agree with the path: with {id} in the path but needs_id false, the segment
// would be left empty. A new route of the same kind needs only a new row and the matching array
// size.
constexpr std::array<Route, 9> kRoutes = {{
    {"count", "GET", false, B::None, "/features/count?origin={origin}"},
    {"list", "GET", false, B::None, "/features?origin={origin}"},
    {"get", "GET", true, B::None, "/features/{id}?origin={origin}"},
    {"mutations", "GET", true, B::None, "/features/{id}/mutations?origin={origin}"},
    {"delete", "DELETE", true, B::None, "/features/{id}?origin={origin}"},
    {"create", "POST", false, B::Whole, "/features"},
    {"patch", "PATCH", true, B::WithoutId, "/features/{id}"},
    {"merge", "POST", true, B::WithoutId, "/features/{id}/merge"},
    {"split", "POST", true, B::WithoutId, "/features/{id}/split"},
}};

std::string enc(const std::string& v) { return support::text::percent_encode_query_value(v); }

}  // namespace

support::Result<std::string> path_for(const Route& route, const std::string& origin,
                                                            const std::string& id) {
  std::string segment;
  if (route.needs_id) {
    // The id is one path segment: checked and encoded, it can neither reach another resource
    // nor add a query parameter of its own.
    auto checked = support::text::path_segment(id, "feature");
    if (!checked.ok()) return checked.error();
    segment = std::move(*checked);
  }
  // The pattern comes from the table at run time, hence fmt::runtime. Both arguments are always
  // given, and fmt ignores one the pattern does not name: "get" with id 7 and origin "o" gives
  // "/features/7?origin=o", while "create" uses neither.
  return fmt::format(fmt::runtime(route.path), fmt::arg("origin", enc(origin)), fmt::arg("id", segment));
}

namespace {

// One route's request, passed on to the cloud service.
support::Result<json> forward(const Route& route_, services::api::ApiService& api, const IpcMessage& msg) {
  spdlog::info("Handling feature:{} request", route_.action);
  // Required on every route, even those whose path has no {origin}; there it reaches the cloud
  // inside the body.
  auto origin = pt::require_str(msg.data, "origin");
  if (!origin.ok()) return origin.error();
  std::string id;
  if (route_.needs_id) {
    auto got = pt::require_str(msg.data, "id");
    if (!got.ok()) return got.error();
    id = std::move(*got);
  }
  // Stays empty for the GET and DELETE rows. Where the id already stands in the path, it is taken
  // out of the body.
  std::optional<json> body;
  if (route_.body == B::Whole) body = msg.data;
  if (route_.body == B::WithoutId) body = pt::body_without(msg.data, {"id"});
  auto path = path_for(route_, *origin, id);
  if (!path.ok()) return path.error();
  return pt::passthrough(api, route_.method, *path, body);
}

}  // namespace

void bind_crud_actions(state::Binder& binder) {
  for (const Route& route : kRoutes) {
    binder
        .bind("feature", std::string(route.action),
              [route](state::QuorrelState& state, const IpcMessage& msg) { return forward(route, *state.api, msg); })
        .fails_as(state::Failure::Unsuccessful);
  }
}

}  // namespace quorrel::handlers::feature
