// The feature record route and the handler that forwards it to the cloud service.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/message.hpp"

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

class FeatureRecordHandler : public RouteHandler {
 public:
  FeatureRecordHandler(Route route, std::shared_ptr<services::api::ApiService> api)
      : route_(route), api_(std::move(api)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

  // The cloud path of the request; the origin and the id are percent-encoded.
  static support::Result<std::string> path_for(const Route& route, const std::string& origin,
                                               const std::string& id);

 private:
  Route route_;
  std::shared_ptr<services::api::ApiService> api_;
};

const std::vector<std::string>& crud_actions();
std::unique_ptr<RouteHandler> make_crud_handler(std::string_view action, std::shared_ptr<services::api::ApiService> api);

}  // namespace quorrel::handlers::feature
