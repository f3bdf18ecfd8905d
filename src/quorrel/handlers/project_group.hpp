// The "project-group" domain's request records, handlers and dispatcher.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class QuorrelState;
}
namespace quorrel::services::api {
class ApiService;
}

// The "project-group" domain: named workspaces of projects and the current one.
namespace quorrel::handlers::project_group {

struct CreateRequest {
  std::string name;
  static const support::record::Spec& record_spec();
};
struct RenameRequest {
  std::string id;
  std::string name;
  static const support::record::Spec& record_spec();
};
struct DeleteRequest {
  std::string id;
  static const support::record::Spec& record_spec();
};
struct AssignRequest {
  std::string root;
  std::string group_id;
  static const support::record::Spec& record_spec();
};
struct SetCurrentRequest {
  std::string group_id;
  static const support::record::Spec& record_spec();
};

// {currentGroupId, groups (the Default workspace first), membership}.
nlohmann::json snapshot(const services::api::ApiService& api);
QuorrelResponse response(std::string_view action, nlohmann::json snapshot, const IpcMessage& request);
// Lower-cased name with every run of characters other than ASCII letters and digits turned
// into one "-", trimmed of "-"; "group" when nothing is left.
std::string slug(std::string_view name);

class ApiHandler : public RouteHandler {
 public:
  explicit ApiHandler(std::shared_ptr<services::api::ApiService> api) : api_(std::move(api)) {}

 protected:
  std::shared_ptr<services::api::ApiService> api_;
};

class CreateProjectGroupHandler : public ApiHandler {
 public:
  using ApiHandler::ApiHandler;
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};
class RenameProjectGroupHandler : public ApiHandler {
 public:
  using ApiHandler::ApiHandler;
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};
class DeleteProjectGroupHandler : public ApiHandler {
 public:
  using ApiHandler::ApiHandler;
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};
class AssignProjectGroupHandler : public ApiHandler {
 public:
  using ApiHandler::ApiHandler;
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};
class SetCurrentProjectGroupHandler : public ApiHandler {
 public:
  using ApiHandler::ApiHandler;
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};

support::Result<nlohmann::json> handle_project_group(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::project_group
