// Prompt texts for distilling a bucket of captured decisions.
#pragma once

#include <string>
#include <vector>

namespace quorrel::services::decisions::ephemeral_store {
struct Bucket;
}

namespace quorrel::services::decisions::distiller_prompt {

// The intent a bucket belongs to, as the prompt's header shows it.
struct IntentSummary {
  std::string id;
  std::string title;
  std::string description;    // may be empty
  std::string template_type;  // may be empty
};

// The fixed instructions of a distillation.
extern const char* const DISTILLER_SYSTEM_PROMPT;

std::string build_distiller_user_prompt(const IntentSummary& intent, const decisions::ephemeral_store::Bucket& bucket,
                                        const std::vector<std::string>& changed_files);

}  // namespace quorrel::services::decisions::distiller_prompt
