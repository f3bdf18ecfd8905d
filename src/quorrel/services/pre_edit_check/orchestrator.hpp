// The pre-edit check service, its request and its response.
#pragma once

// The pre-edit check: gathers the intents and decisions around a planned edit range and
// hands them to the evaluator.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/pre_edit_check/evaluator.hpp"
#include "quorrel/services/pre_edit_check/types.hpp"
#include "support/record.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::intents::intent {
class IntentService;
}

namespace quorrel::services::pre_edit_check::orchestrator {

struct EvaluateRequest {
  std::string repo_origin;
  std::string repo_path;
  std::string file_path;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::optional<std::string> intent_id;
  std::vector<std::string> force_overrides;
  static const support::record::Spec& record_spec();
};

// The object form, or an array of five to seven values in field order.
support::Result<EvaluateRequest> read_evaluate_request(const nlohmann::json& data);

struct EnclosingSymbol {
  std::string name;
  std::string fully_qualified_name;
  std::string kind;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::string signature;
};

struct EvaluateResponse {
  types::EvaluatorOutput output;
  std::optional<EnclosingSymbol> enclosing_symbol;
  std::optional<std::string> language;
  // Sources that could not be asked ("intents", "repoDecisions", "fileDecisions", "symbol"):
  // an empty answer from them means "could not check", not "clear".
  std::vector<std::string> failed_sources;
};
nlohmann::json to_json(const EvaluateResponse& response);

// The symbol from the "ast" handler's reply data; none when `symbol` is absent or null.
std::optional<EnclosingSymbol> enclosing_symbol_from(const nlohmann::json& data);

class PreEditCheckService {
 public:
  PreEditCheckService(std::shared_ptr<api::ApiService> api, std::shared_ptr<intents::intent::IntentService> intents)
      : api_(std::move(api)), intents_(std::move(intents)) {}

  // Never fails. `session` is the caller's session key (its agent id, else its client id):
  // without an intent id in the request, the session's own current intent is the active one.
  EvaluateResponse evaluate(const EvaluateRequest& request,
                            const std::string& session) const;

 private:
  std::shared_ptr<api::ApiService> api_;
  std::shared_ptr<intents::intent::IntentService> intents_;
};

}  // namespace quorrel::services::pre_edit_check::orchestrator
