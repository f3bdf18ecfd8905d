// Reading the JSON object back out of a model's reply for clustering.
#include "quorrel/services/clustering/llm_json.hpp"

#include "support/llm_json.hpp"

namespace quorrel::services::clustering {

std::optional<nlohmann::json> extract_json_object(std::string_view reply) {
  return support::llm_json::read_value(reply, support::llm_json::Recovery::object_cut);
}

}  // namespace quorrel::services::clustering
