// Intent template and scope texts, the stored block record and safe path segments.
#include "quorrel/services/intents/intent_types.hpp"

#include <nlohmann/json.hpp>

namespace quorrel::services::intents::intent_types {

namespace rec = support::record;

std::string default_lang() { return "en"; }

IntentTemplateType parse_template_type(std::string_view text) {
  if (text == "exploration") return IntentTemplateType::Exploration;
  if (text == "refactor") return IntentTemplateType::Refactor;
  return IntentTemplateType::Feature;
}

IntentScopeType parse_scope_type(std::string_view text) {
  if (text == "folder") return IntentScopeType::Folder;
  if (text == "files") return IntentScopeType::Files;
  return IntentScopeType::Repo;
}

std::string_view to_cloud_text(IntentTemplateType type) {
  switch (type) {
    case IntentTemplateType::Refactor: return "refactor";
    case IntentTemplateType::Exploration: return "exploration";
    case IntentTemplateType::Feature: break;
  }
  return "feature";
}

std::string_view to_cloud_text(IntentScopeType type) {
  switch (type) {
    case IntentScopeType::Folder: return "folder";
    case IntentScopeType::Files: return "files";
    case IntentScopeType::Repo: break;
  }
  return "repo";
}

const rec::Spec& ApiBlock::record_spec() {
  using R = ApiBlock;
  static const rec::Spec spec{"ApiBlock",
                              {rec::field<&R::file_path>("filePath"),
                               rec::field<&R::start_line>("startLine"),
                               rec::field<&R::end_line>("endLine"),
                               rec::field<&R::content_hash>("contentHash"),
                               rec::field<&R::content_snippet>("contentSnippet", rec::defaulted),
                               rec::field<&R::code_content>("codeContent", rec::defaulted),
                               rec::field<&R::encrypted>("encrypted", rec::defaulted),
                               rec::field<&R::head_sha>("headSha", rec::defaulted),
                               rec::field<&R::semantic_anchor>("semanticAnchor"),
                               rec::field<&R::branch>("branch", rec::defaulted)}};
  return spec;
}

}  // namespace quorrel::services::intents::intent_types

#include "support/text.hpp"

namespace quorrel::services::intents::intent_types {

support::Result<std::string> path_segment(std::string_view id, std::string_view what) {
  return support::text::path_segment(id, what);
}

}  // namespace quorrel::services::intents::intent_types
