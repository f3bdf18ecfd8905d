// Creating, renaming, deleting and choosing project groups and assigning projects to them.
#include "quorrel/handlers/project_group.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"

namespace quorrel::handlers::project_group {

using nlohmann::json;
using support::Result;
namespace record = support::record;

// Turns requests about project groups into calls on the ApiService held in the state and answers
// with the group list read back afterwards. A handler that changes something makes its store call
// first; if that fails, VELK_TRY returns the error and no snapshot is built. The record specs tie
// the JSON keys of a request to its members, for example "groupId" to group_id. Creating a group
// is the one step with logic of its own, as it derives the id and the order from the groups
// already stored.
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
  // The Default group is added here and does not come from get_project_groups. Its order of -1
  // puts it before groups made by create, which start at 1 when none exist.
  groups.push_back(json{{"id", "default"}, {"name", "Default"}, {"order", -1}, {"isDefault", true}});
  for (const auto& g : api.get_project_groups()) {
    groups.push_back(json{{"id", g.id}, {"name", g.name}, {"order", g.order}, {"isDefault", false}});
  }
  json membership = json::object();
  for (const auto& [root, id] : api.get_project_group_map()) membership[root] = id;
  return json{{"currentGroupId", api.get_current_project_group()}, {"groups", std::move(groups)},
              {"membership", std::move(membership)}};
}

std::string slug(std::string_view name) {
  // Trimming and lower-casing come first, so names differing just in case or outer spaces share a
  // slug. "Été 2024" becomes "-t-2024" in the loop and "t-2024" after the cut.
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
  // An empty name or one of symbols alone leaves no letter or digit, so first is npos, and substr
  // would throw on it.
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "group";
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

namespace {

Result<json> create(state::QuorrelState& state, const IpcMessage&, const CreateRequest& request) {
  const auto groups = state.api->get_project_groups();
  std::set<std::string> taken;
  std::int64_t max_order = 0;
  bool any = false;
  for (const auto& g : groups) {
    taken.insert(g.id);
    // The first group's order is taken as it is, so max_order does not stay at its starting 0 when
    // the stored orders are negative. Orders 1, 2 and 5 give the new group 6; a single group at -5
    // gives -4.
    max_order = any ? std::max(max_order, g.order) : g.order;
    any = true;
  }
  const std::string name = support::text::trimmed(request.name);
  const std::string base = slug(name);
  std::string id = base;
  // "default" is refused even though it is not in taken, because snapshot uses it for the built-in
  // group. A group named "Default" therefore gets "default-2", and "work" becomes "work-3" when
  // "work" and "work-2" are taken.
  if (id == "default" || taken.count(id) > 0) {
    for (std::uint64_t n = 2;; ++n) {
      id = base + "-" + std::to_string(n);
      if (taken.count(id) == 0) break;
    }
  }
  services::api::ProjectGroup group{id, name, any ? max_order + 1 : 1};
  VELK_TRY(state.api->save_project_group(group));
  spdlog::info("Created project group '{}' (id {})", name, id);
  json snap = snapshot(*state.api);
  // The client sent just a name, so it learns the derived id, possibly with a number suffix, from
  // this key.
  snap["createdId"] = id;
  return snap;
}

Result<json> rename(state::QuorrelState& state, const IpcMessage&, const RenameRequest& request) {
  // The slug is not worked out again: the group is addressed by its existing id, which may then no
  // longer resemble the name.
  VELK_TRY(state.api->rename_project_group(request.id, support::text::trimmed(request.name)));
  return snapshot(*state.api);
}

Result<json> remove(state::QuorrelState& state, const IpcMessage&, const DeleteRequest& request) {
  VELK_TRY(state.api->delete_project_group(request.id));
  // Read after the delete, so the membership and current group in the reply are what the store
  // holds now.
  return snapshot(*state.api);
}

Result<json> assign(state::QuorrelState& state, const IpcMessage&, const AssignRequest& request) {
  VELK_TRY(state.api->assign_project_group(request.root, request.group_id));
  return snapshot(*state.api);
}

Result<json> set_current(state::QuorrelState& state, const IpcMessage&, const SetCurrentRequest& request) {
  VELK_TRY(state.api->set_current_project_group(request.group_id));
  return snapshot(*state.api);
}

}  // namespace

void bind_actions(state::Binder& binder) {
  binder.bind("project-group", "list", [](state::QuorrelState& state, const IpcMessage&) -> Result<json> {
    return snapshot(*state.api);
  });
  binder.bind<CreateRequest>("project-group", "create", create);
  binder.bind<RenameRequest>("project-group", "rename", rename);
  binder.bind<DeleteRequest>("project-group", "delete", remove);
  binder.bind<AssignRequest>("project-group", "assign", assign);
  binder.bind<SetCurrentRequest>("project-group", "set-current", set_current);
}

}  // namespace quorrel::handlers::project_group
