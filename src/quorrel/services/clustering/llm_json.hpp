#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Models asked for JSON wrap it in a code fence or in prose; these read it back out.
namespace quorrel::services::clustering {

// The body of a fenced text (it begins with three backquotes): every line but the opening
// one, and but a last line that is a closing fence. A "\r" ending a line is dropped.
std::string strip_code_fence(std::string_view text);

// The one JSON value in a model's reply: the whole (unfenced) body, else the text from its
// first "{" to its last "}". Nothing when neither parses; never logs.
std::optional<nlohmann::json> extract_json_object(std::string_view reply);

}  // namespace quorrel::services::clustering
