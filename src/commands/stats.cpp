// Front-end command proposing intents for diffs from the local model server.
#include "commands/stats.hpp"

#include <nlohmann/json.hpp>

#include "support/record.hpp"

namespace commands::stats {

nlohmann::json suggest_intents_local(const std::vector<local_intents::DiffFile>& diff_files,
                                     const std::optional<std::vector<local_intents::ExistingIntentContext>>& existing) {
  return support::record::write<local_intents::SuggestIntentsResult, nlohmann::json>(
      local_intents::suggest_intents_local(diff_files, existing));
}

}  // namespace commands::stats
