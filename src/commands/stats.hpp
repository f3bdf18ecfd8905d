// Front-end commands that answer without the engine state: local intent suggestions.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "local_intents.hpp"

// Front-end commands that answer without the engine state.
namespace commands::stats {

// "suggest_intents_local": proposed intents for the given structured diffs from the local
// model server. Always resolves: a failure is the answer's "success": false and "error".
nlohmann::json suggest_intents_local(const std::vector<local_intents::DiffFile>& diff_files,
                                     const std::optional<std::vector<local_intents::ExistingIntentContext>>& existing);

}  // namespace commands::stats
