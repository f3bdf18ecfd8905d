// The "project-group" domain's request records and actions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class Binder;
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
// Lower-cased name with every run of characters other than ASCII letters and digits turned
// into one "-", trimmed of "-"; "group" when nothing is left.
std::string slug(std::string_view name);

// "list", "create", "rename", "delete", "assign" and "set-current"; each answers the groups as
// they are afterwards.
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::project_group
