// The resolution context of an overlap with a peer's edit: peer lines, decisions, intents.
#pragma once

// The resolution context of an overlap with a peer's live edit: the peer's lines rebuilt
// from its uploaded diff, the file's decisions, the peer's intents and the guardrail.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::diff {
class DiffService;
}

namespace quorrel::services::pre_edit_check::resolution {

struct ResolutionContextRequest {
  std::string repo_origin;
  std::string repo_path;
  std::string peer_uid;
  std::string file_path;
  std::vector<std::vector<std::int32_t>> ranges;
  std::optional<std::string> intent_id;
  static const support::record::Spec& record_spec();
};

// Object form, or an array of four to six values in field order.
support::Result<ResolutionContextRequest> read_request(const nlohmann::json& data);

enum class GuardrailVariant { ResolutionContext, Completion };
nlohmann::json guardrail(GuardrailVariant variant);

struct RangeSnippet {
  std::int32_t start = 0;
  std::int32_t end = 0;
  std::vector<std::string> lines;
};
std::vector<RangeSnippet> slice_ranges(const std::vector<std::string>& lines,
                                       const std::vector<std::vector<std::int32_t>>& ranges);

// Lines ended by "\n" with a "\r" before it dropped; a final terminator opens no empty line.
std::vector<std::string> split_text_lines(std::string_view text);

struct AssembledPeerFile {
  std::string peer_file;
  std::string sha;
  std::optional<std::string> label;
};

struct MaterializedPeerFile {
  std::string peer_file;
  std::string peer_sha;
  std::string peer_label;
  std::string repo_root;
  std::optional<std::string> baseline_sha;
};

class ResolutionContextService {
 public:
  ResolutionContextService(std::shared_ptr<api::ApiService> api, std::shared_ptr<repo::RepoService> repo,
                           std::shared_ptr<diff::DiffService> diff)
      : api_(std::move(api)), repo_(std::move(repo)), diff_(std::move(diff)) {}

  // Never fails; each missing source empties its part and adds to the note.
  nlohmann::json resolution_context(const ResolutionContextRequest& request, const std::string& client_id) const;
  std::optional<MaterializedPeerFile> materialize_peer_file(const std::string& origin, const std::string& file_path,
                                                            const std::string& peer_uid,
                                                            const std::string& client_id) const;
  std::optional<AssembledPeerFile> assemble_peer_file(const std::string& root,
                                                      const std::optional<std::string>& initial_commit,
                                                      const ResolutionContextRequest& request,
                                                      const std::string& client_id) const;
  support::Result<std::vector<nlohmann::json>> fetch_peer_intents(const std::string& origin,
                                                                  const std::string& peer_uid) const;

 private:
  std::shared_ptr<api::ApiService> api_;
  std::shared_ptr<repo::RepoService> repo_;
  std::shared_ptr<diff::DiffService> diff_;
};

}  // namespace quorrel::services::pre_edit_check::resolution
