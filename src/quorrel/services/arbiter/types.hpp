// Records the arbiter reads from and writes to its clients.
#pragma once

// The records the arbiter reads from and writes to its clients.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::arbiter::types {

// Plain data that passes in and out of the arbiter. A ResolveRequest carries OverlapInput items;
// verdicts go out either directly in a ResolveResponse or each wrapped in an ApplyOutcome inside
// an ApplyResponse. Incoming records publish their JSON layout through record_spec, and outgoing
// ones have a to_json overload.
struct OverlapInput {
  std::string peer_uid;
  std::string file_path;
  // Each inner vector is one range. The type does not fix its length, so check the size before
  // indexing.
  std::vector<std::vector<std::int32_t>> ranges;
  static const support::record::Spec& record_spec();
};

struct ResolveRequest {
  std::string repo_origin;
  std::string repo_path;
  std::optional<std::string> intent_id;
  std::vector<OverlapInput> overlaps;
  static const support::record::Spec& record_spec();
};

enum class Classification { compatible, auto_resolvable, conflict };
enum class Confidence { high, medium, low };
const char* to_string(Classification c);
const char* to_string(Confidence c);

struct Risk {
  bool perf = false;
  bool security = false;
};

struct MergedRegion {
  std::int32_t start_line = 0;
  std::int32_t end_line = 0;
  std::string merged_code;
};

struct OverlapVerdict {
  std::string peer_uid;
  std::string file_path;
  std::vector<std::vector<std::int32_t>> ranges;
  std::string peer_label;
  // Starts as a low-confidence conflict, so a verdict nobody fills in does not read as compatible.
  Classification classification = Classification::conflict;
  Confidence confidence = Confidence::low;
  std::vector<MergedRegion> merged_regions;
  std::optional<std::string> reason;
  Risk risk;
  bool would_auto_apply = false;
  bool peer_diff_available = false;
};
nlohmann::json to_json(const OverlapVerdict& v);

struct ResolveResponse {
  std::vector<OverlapVerdict> verdicts;
  // Starts true here but false in ApplyResponse, so set it explicitly when building either one.
  bool suggest_only = true;
};
nlohmann::json to_json(const ResolveResponse& r);

struct ApplyOutcome {
  OverlapVerdict verdict;
  bool applied = false;
  std::uint8_t tier = 3;
  std::optional<std::string> announcement;
  std::optional<std::string> verify_issue;
};
nlohmann::json to_json(const ApplyOutcome& o);

struct ApplyResponse {
  std::vector<ApplyOutcome> outcomes;
  std::optional<std::string> lock_held_by;
  bool suggest_only = false;
};
nlohmann::json to_json(const ApplyResponse& r);

}  // namespace quorrel::services::arbiter::types
