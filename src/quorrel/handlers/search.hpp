// The "search" domain's request records, grouping helpers and actions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class Binder;
}
namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::references::label_resolver {
class LabelResolver;
}

// The "search" domain: one repository ("context") or every project of a group ("workspace").
namespace quorrel::handlers::search {

struct SearchWorkspaceRequest {
  std::string query;
  std::optional<std::string> origin;
  std::optional<std::string> group_id;
  std::optional<std::uint32_t> max_intents;
  std::optional<std::uint32_t> max_decisions;
  static const support::record::Spec& record_spec();
};

struct SearchContextRequest {
  std::string origin;
  std::string query;
  std::vector<std::string> active_files;
  std::optional<std::uint32_t> max_intents;
  std::optional<std::uint32_t> max_decisions;
  std::optional<double> min_score;
  static const support::record::Spec& record_spec();
};

// Per-origin searches in flight at most.
inline constexpr std::size_t MAX_IN_FLIGHT = 4;

// The search reply, or its failure: a text, or the error itself (whose kind the group then
// names too).
using SearchOutcome = std::variant<nlohmann::json, std::string, support::Error>;

std::optional<nlohmann::json> build_group(const std::string& origin, const std::string& project_name,
                                          const SearchOutcome& outcome);
// Stable: groups without `error` first, then by `bestScore`, highest first.
void sort_groups(std::vector<nlohmann::json>& groups);

// One search per (origin, project name) pair, at most MAX_IN_FLIGHT at a time, the next pair
// started as one finishes; the groups in the order their searches finished.
using OriginSearch = std::function<SearchOutcome(const std::string& origin)>;
std::vector<nlohmann::json> fan_out(const std::vector<std::pair<std::string, std::string>>& origins,
                                    const OriginSearch& search);

// "workspace" and "context".
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::search
