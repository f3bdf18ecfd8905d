// Enrichment of bridge messages: a file's project and the client's language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace quorrel::state {
class QuorrelState;
}
namespace bridge::process_manager {
class ProcessManager;
}

// What the bridge adds to a message before it goes on: `origin`/`projectRoot` for a message
// about a file, found in the engine's project registry, and the client's `lang`.
namespace bridge::enrich {

// Adds `origin`/`projectRoot` for a message about a file and the client's `lang`.
support::Status enrich_message_value(nlohmann::json& message,
                                     process_manager::ProcessManager& pm);
support::Result<std::string> enrich_message(std::string_view text,
                                            process_manager::ProcessManager& pm);

// What enrichment will add to a message; only `data` objects are touched. An engine request
// plans its enrichment off the engine's turn and applies it in the turn.
struct EnrichPlan {
  nlohmann::json* data = nullptr;
  std::optional<std::string> quv;
  std::optional<std::string> path;  // set when origin and root are to be added
  bool add_lang = false;

  bool needs_engine() const { return path.has_value() || (add_lang && quv.has_value()); }
};

// `quv` is the request's own text member, before any default is put in its place.
EnrichPlan plan_data_enrichment(std::optional<std::string> quv, nlohmann::json& data);

// Enrichment of an engine request, in its turn with the engine mutex held (engine is null when
// there is no engine). The request's own texts passed the parser; of what enrichment adds,
// only a project's origin can be text that cannot be written.
support::Status enrich_planned_locked(const EnrichPlan& plan, process_manager::ProcessManager& pm,
                                      quorrel::state::QuorrelState* engine);

}  // namespace bridge::enrich
