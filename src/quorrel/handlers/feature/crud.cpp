// The feature record routes: method, id, body and cloud path of each action.
#include "quorrel/handlers/feature/crud.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/handlers/api_passthrough.hpp"
#include "support/text.hpp"

namespace quorrel::handlers::feature {

using nlohmann::json;
namespace pt = api_passthrough;

namespace {

using B = Route::Body;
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

support::Result<std::string> FeatureRecordHandler::path_for(const Route& route, const std::string& origin,
                                                            const std::string& id) {
  std::string segment;
  if (route.needs_id) {
    // The id is one path segment: checked and encoded, it can neither reach another resource
    // nor add a query parameter of its own.
    auto checked = support::text::path_segment(id, "feature");
    if (!checked.ok()) return checked.error();
    segment = std::move(*checked);
  }
  return fmt::format(fmt::runtime(route.path), fmt::arg("origin", enc(origin)), fmt::arg("id", segment));
}

support::Result<QuorrelResponse> FeatureRecordHandler::handle(const IpcMessage& msg) {
  spdlog::info("Handling feature:{} request", route_.action);
  auto origin = pt::require_str(msg.data, "origin");
  if (!origin.ok()) return pt::err_response(msg, origin.error().message());
  std::string id;
  if (route_.needs_id) {
    auto got = pt::require_str(msg.data, "id");
    if (!got.ok()) return pt::err_response(msg, got.error().message());
    id = std::move(*got);
  }
  std::optional<json> body;
  if (route_.body == B::Whole) body = msg.data;
  if (route_.body == B::WithoutId) body = pt::body_without(msg.data, {"id"});
  auto path = path_for(route_, *origin, id);
  if (!path.ok()) return pt::err_response(msg, path.error().message());
  return pt::passthrough(msg, *api_, route_.method, *path, body);
}

const std::vector<std::string>& crud_actions() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& r : kRoutes) out.emplace_back(r.action);
    return out;
  }();
  return names;
}

std::unique_ptr<RouteHandler> make_crud_handler(std::string_view action, std::shared_ptr<services::api::ApiService> api) {
  for (const auto& r : kRoutes) {
    if (r.action == action) return std::make_unique<FeatureRecordHandler>(r, std::move(api));
  }
  return nullptr;
}

}  // namespace quorrel::handlers::feature
