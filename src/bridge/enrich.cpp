// Enrichment of bridge messages: a file's project and the client's language.
#include "bridge/enrich.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/process_manager.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace bridge::enrich {

using nlohmann::json;
using process_manager::ProcessManager;
using support::make_error;
using support::Result;
using support::Status;
using quorrel::state::QuorrelState;
using support::json::member;
using support::json::text_member;

EnrichPlan plan_data_enrichment(std::optional<std::string> quv, json& data) {
  EnrichPlan plan;
  plan.quv = std::move(quv);
  if (!data.is_object()) return plan;
  plan.data = &data;
  std::optional<std::string> path;
  if (const json* fp = member(data, "filePath"); fp != nullptr) {
    if (fp->is_string()) path = fp->get<std::string>();
  } else {
    path = text_member(data, "fpath");
  }
  if (path && !data.contains("origin")) plan.path = std::move(path);
  plan.add_lang = !data.contains("lang");
  return plan;
}

namespace {

struct ProjectRef {
  std::string origin;
  std::string root;
};

// The registered project whose root holds the path, asked of the engine the request is in, as
// its folder stands now: a folder whose origin changed is registered anew, and the message
// goes on under the origin it has now, never the one it had.
std::optional<ProjectRef> project_of(const QuorrelState& engine, const std::string& path) {
  if (!engine.repo) return std::nullopt;
  auto project = engine.repo->get_project_from_path(std::filesystem::path(path));
  if (!project) return std::nullopt;
  auto current = engine.repo->confirm_identity(project->id);
  if (current.ok()) {
    project = std::move(current).value();
  } else if (current.error().is(support::ErrorKind::not_found)) {
    return std::nullopt;
  }
  // Otherwise the folder could not be read, which says nothing new: the project stands as
  // registered.
  return ProjectRef{project->origin, quorrel::services::repo::path_text(project->root)};
}

EnrichPlan plan_enrichment(json& message) {
  if (!message.is_object()) return {};
  auto data_it = message.find("data");
  if (data_it != message.end()) return plan_data_enrichment(text_member(message, "quv"), *data_it);
  EnrichPlan plan;
  plan.quv = text_member(message, "quv");
  return plan;
}

// Runs with the engine mutex held by the caller (engine is null when there is no engine).
void apply_enrichment(const EnrichPlan& plan, QuorrelState* engine) {
  if (plan.data == nullptr) return;
  json& data = *plan.data;
  if (plan.path) {
    std::optional<ProjectRef> project;
    if (engine != nullptr) project = project_of(*engine, *plan.path);
    // Only what was found is added, and a caller's own projectRoot is kept: a null would
    // replace the root the caller sent and fail records that default a missing origin.
    if (project) {
      data["origin"] = project->origin;
      if (!data.contains("projectRoot")) data["projectRoot"] = support::utf8::lossy(project->root);
    }
  }
  if (plan.add_lang) {
    data["lang"] = plan.quv && engine != nullptr ? engine->get_user_language(*plan.quv) : "en";
  }
}

}  // namespace

Status enrich_message_value(json& message, ProcessManager& pm) {
  if (pm.shutting_down.load()) return {};
  const EnrichPlan plan = plan_enrichment(message);
  if (!plan.needs_engine()) {
    apply_enrichment(plan, nullptr);
    return {};
  }
  auto engine = pm.quorrel_state.lock();
  apply_enrichment(plan, engine->get());
  return {};
}

// Enrichment of an engine request, in its turn with the engine mutex held (engine is null when
// there is no engine). The request's own texts passed the parser; of what enrichment adds,
// only a project's origin can be text that cannot be written.
Status enrich_planned_locked(const EnrichPlan& plan, ProcessManager& pm, QuorrelState* engine) {
  if (pm.shutting_down.load()) return {};
  apply_enrichment(plan, engine);
  if (plan.data != nullptr && plan.path && plan.data->contains("origin")) {
    try {
      // Looked up, not indexed: indexing a missing key would add a null origin.
      (void)plan.data->at("origin").dump();
    } catch (const json::exception& e) {
      return make_error("Failed to serialize message after enrichment: {}", e.what());
    }
  }
  return {};
}

Result<std::string> enrich_message(std::string_view text, ProcessManager& pm) {
  support::json::ParseOptions options;
  options.skip_root_array = true;
  auto parsed = support::json::parse(text, options);
  if (!parsed.ok())
    return make_error("Failed to parse message for enrichment: {}", parsed.error().message());
  json& message = parsed.value();
  // Only an object can be enriched; anything else goes on as it came.
  if (!message.is_object()) return std::string(text);
  VELK_TRY(enrich_message_value(message, pm));
  try {
    return message.dump();
  } catch (const json::exception& e) {
    return make_error("Failed to serialize enriched message: {}", e.what());
  }
}

}  // namespace bridge::enrich
