// Extraction of the JSON value from a model's fenced or prose reply.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

// Models asked for JSON wrap it in a code fence or in prose; this reads it back out.
namespace quorrel::services::clustering {

// The one JSON value in a model's reply: the whole (unfenced) body, else the text from its
// first "{" to its last "}". Nothing when neither parses; never logs.
std::optional<nlohmann::json> extract_json_object(std::string_view reply);

}  // namespace quorrel::services::clustering
