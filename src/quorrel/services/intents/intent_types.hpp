// Intent template and scope types, the stored code block record, path segments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/ast/semantic_anchor.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/record.hpp"

namespace quorrel::services::intents::intent_types {

// The language of intent requests that name none.
std::string default_lang();

enum class IntentTemplateType { Feature, Refactor, Exploration };
enum class IntentScopeType { Repo, Folder, Files };

// Exactly "exploration" or "refactor"; every other text is a feature.
IntentTemplateType parse_template_type(std::string_view text);
// Exactly "folder" or "files"; every other text is the whole repository.
IntentScopeType parse_scope_type(std::string_view text);
// The lower-case name sent to the cloud service.
std::string_view to_cloud_text(IntentTemplateType type);
std::string_view to_cloud_text(IntentScopeType type);

// Blocks carry the semantic anchor of the symbols service.
using ast::semantic_anchor::SemanticAnchor;
using ast::semantic_anchor::SourceLanguage;
using ast::semantic_anchor::SymbolKind;

// A code block of an intent as the cloud service stores it. Read only.
struct ApiBlock {
  std::string file_path;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::string content_hash;
  std::string content_snippet;
  std::string code_content;
  bool encrypted = false;
  std::string head_sha;
  std::optional<SemanticAnchor> semantic_anchor;
  std::string branch;

  static const support::record::Spec& record_spec();
};

}  // namespace quorrel::services::intents::intent_types

namespace quorrel::services::intents::intent_types {

// An id made ready to stand as one segment of a cloud path: percent-encoded, and refused
// when empty, "." or ".." (which would name another path). `what` names the id in the error.
support::Result<std::string> path_segment(std::string_view id, std::string_view what = "intent");

}  // namespace quorrel::services::intents::intent_types
