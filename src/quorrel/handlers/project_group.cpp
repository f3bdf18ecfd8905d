// Creating, renaming, deleting and choosing project groups and assigning projects to them.
#include "quorrel/handlers/project_group.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/state.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"

namespace quorrel::handlers::project_group {

using nlohmann::json;
using support::Result;
namespace record = support::record;

const record::Spec& CreateRequest::record_spec() {
  using R = CreateRequest;
  static const record::Spec spec{"CreateRequest", {record::field<&R::name>("name")}};
  return spec;
}
const record::Spec& RenameRequest::record_spec() {
  using R = RenameRequest;
  static const record::Spec spec{"RenameRequest", {record::field<&R::id>("id"), record::field<&R::name>("name")}};
  return spec;
}
const record::Spec& DeleteRequest::record_spec() {
  using R = DeleteRequest;
  static const record::Spec spec{"DeleteRequest", {record::field<&R::id>("id")}};
  return spec;
}
const record::Spec& AssignRequest::record_spec() {
  using R = AssignRequest;
  static const record::Spec spec{"AssignRequest",
                                 {record::field<&R::root>("root"), record::field<&R::group_id>("groupId")}};
  return spec;
}
const record::Spec& SetCurrentRequest::record_spec() {
  using R = SetCurrentRequest;
  static const record::Spec spec{"SetCurrentRequest", {record::field<&R::group_id>("groupId")}};
  return spec;
}

json snapshot(const services::api::ApiService& api) {
  json groups = json::array();
  groups.push_back(json{{"id", "default"}, {"name", "Default"}, {"order", -1}, {"isDefault", true}});
  for (const auto& g : api.get_project_groups()) {
    groups.push_back(json{{"id", g.id}, {"name", g.name}, {"order", g.order}, {"isDefault", false}});
  }
  json membership = json::object();
  for (const auto& [root, id] : api.get_project_group_map()) membership[root] = id;
  return json{{"currentGroupId", api.get_current_project_group()}, {"groups", std::move(groups)},
              {"membership", std::move(membership)}};
}

QuorrelResponse response(std::string_view action, json snap, const IpcMessage& request) {
  return QuorrelResponse{"project-group", std::string(action), std::move(snap), request.quv, request.agent_id};
}

std::string slug(std::string_view name) {
  const std::string lower = support::text::to_lower_unicode(support::text::trim(name));
  std::string out;
  bool in_run = false;
  for (char c : lower) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      // Every byte of a non-ASCII character falls in here, so it joins the run.
      out.push_back('-');
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "group";
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

Result<QuorrelResponse> CreateProjectGroupHandler::handle(const IpcMessage& msg) {
  auto request = record::read<CreateRequest>(msg.data);
  if (!request.ok()) return request.error();
  const auto groups = api_->get_project_groups();
  std::set<std::string> taken;
  std::int64_t max_order = 0;
  bool any = false;
  for (const auto& g : groups) {
    taken.insert(g.id);
    max_order = any ? std::max(max_order, g.order) : g.order;
    any = true;
  }
  const std::string name = support::text::trimmed(request->name);
  const std::string base = slug(name);
  std::string id = base;
  if (id == "default" || taken.count(id) > 0) {
    for (std::uint64_t n = 2;; ++n) {
      id = base + "-" + std::to_string(n);
      if (taken.count(id) == 0) break;
    }
  }
  services::api::ProjectGroup group{id, name, any ? max_order + 1 : 1};
  VELK_TRY(api_->save_project_group(group));
  spdlog::info("Created project group '{}' (id {})", name, id);
  json snap = snapshot(*api_);
  snap["createdId"] = id;
  return response(msg.action, std::move(snap), msg);
}

Result<QuorrelResponse> RenameProjectGroupHandler::handle(const IpcMessage& msg) {
  auto request = record::read<RenameRequest>(msg.data);
  if (!request.ok()) return request.error();
  VELK_TRY(api_->rename_project_group(request->id, support::text::trimmed(request->name)));
  return response(msg.action, snapshot(*api_), msg);
}

Result<QuorrelResponse> DeleteProjectGroupHandler::handle(const IpcMessage& msg) {
  auto request = record::read<DeleteRequest>(msg.data);
  if (!request.ok()) return request.error();
  VELK_TRY(api_->delete_project_group(request->id));
  return response(msg.action, snapshot(*api_), msg);
}

Result<QuorrelResponse> AssignProjectGroupHandler::handle(const IpcMessage& msg) {
  auto request = record::read<AssignRequest>(msg.data);
  if (!request.ok()) return request.error();
  VELK_TRY(api_->assign_project_group(request->root, request->group_id));
  return response(msg.action, snapshot(*api_), msg);
}

Result<QuorrelResponse> SetCurrentProjectGroupHandler::handle(const IpcMessage& msg) {
  auto request = record::read<SetCurrentRequest>(msg.data);
  if (!request.ok()) return request.error();
  VELK_TRY(api_->set_current_project_group(request->group_id));
  return response(msg.action, snapshot(*api_), msg);
}

Result<json> handle_project_group(state::QuorrelState& state, const IpcMessage& msg) {
  const std::string& a = msg.action;
  if (a == "list") return response("list", snapshot(*state.api), msg).data;
  if (a == "create") return reply_data(CreateProjectGroupHandler(state.api).handle(msg));
  if (a == "rename") return reply_data(RenameProjectGroupHandler(state.api).handle(msg));
  if (a == "delete") return reply_data(DeleteProjectGroupHandler(state.api).handle(msg));
  if (a == "assign") return reply_data(AssignProjectGroupHandler(state.api).handle(msg));
  if (a == "set-current") return reply_data(SetCurrentProjectGroupHandler(state.api).handle(msg));
  return support::make_error("Unknown project-group action: {}", a);
}

}  // namespace quorrel::handlers::project_group
