// "repo"/"list-locks" and "repo"/"list-locks-multi": the cloud service's active locks.

#include <spdlog/spdlog.h>

#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/handlers/repo/common.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/repo/repo_service.hpp"

namespace quorrel::handlers::repo {

namespace rec = support::record;
using nlohmann::json;

const rec::Spec& ListLocksRequest::record_spec() {
  using R = ListLocksRequest;
  static const rec::Spec spec{"ListLocksRequest",
                              {rec::field<&R::origin>("origin"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& MultiLocksRequest::record_spec() {
  using R = MultiLocksRequest;
  static const rec::Spec spec{"MultiLocksRequest", {rec::field<&R::group_id>("groupId")}};
  return spec;
}

support::Result<QuorrelResponse> RepoListLocksHandler::handle(const IpcMessage& msg) {
  auto request = rec::read<ListLocksRequest>(msg.data);
  if (!request.ok()) return request.error();
  auto api = api_;
  const std::string origin = request->origin;
  auto locks = [&]() -> support::Result<std::vector<json>> {
        if (!api) return support::Error("Not authenticated");
        return api->list_active_locks(origin);
      }();
  // A failed query still answers a list, and says why it is empty.
  json data{{"locks", locks.ok() ? json(*locks) : json::array()}};
  if (!locks.ok()) {
    data["error"] = fmt::format("Failed to list locks: {}", locks.error().message());
  }
  return respond("repo", msg, std::move(data));
}

QuorrelResponse RepoListLocksMultiHandler::response(std::vector<json> locks, const IpcMessage& msg) {
  return QuorrelResponse{"repo", "list-locks-multi", json{{"locks", std::move(locks)}},
                         std::nullopt, msg.agent_id};
}

support::Result<QuorrelResponse> RepoListLocksMultiHandler::handle(const IpcMessage& msg) {
  if (!api_ || !repo_ || !api_->is_authenticated()) return response({}, msg);
  auto request = rec::read<MultiLocksRequest>(msg.data);
  const std::optional<std::string> group = request.ok() ? request->group_id : std::nullopt;
  const auto projects = intent::opened_project_names_filtered(*api_, *repo_, group);
  if (projects.empty()) return response({}, msg);

  auto api = api_;
  std::vector<std::string> failed;
  auto locks = [&] {
    std::vector<json> out;
    for (const auto& [origin, name] : projects) {
      auto got = api->list_active_locks(origin);
      if (!got.ok()) {
        spdlog::warn("list-locks-multi: {} failed: {}", origin, got.error().message());
        failed.push_back(origin);
        continue;
      }
      for (json& lock : *got) {
        if (lock.is_object()) {
          lock["projectOrigin"] = origin;
          lock["projectName"] = name;
        }
        out.push_back(std::move(lock));
      }
    }
    return out;
  }();
  QuorrelResponse out = response(std::move(locks), msg);
  if (!failed.empty()) {
    std::string list;
    for (const auto& o : failed) list += (list.empty() ? "" : ", ") + o;
    out.data["error"] = fmt::format("Failed to list locks for: {}", list);
  }
  return out;
}

}  // namespace quorrel::handlers::repo
