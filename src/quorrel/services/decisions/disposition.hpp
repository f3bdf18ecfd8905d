// A user's answers to parked decision conflicts and how each is carried out.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::decisions::disposition {

// A user's answer to a parked conflict.
enum class Disposition { Supersede, Contradicts, Compatible, Reject };

constexpr std::array<support::record::Variant<Disposition>, 4> record_variants(Disposition) {
  return {{{Disposition::Supersede, "supersede"},
           {Disposition::Contradicts, "contradicts"},
           {Disposition::Compatible, "compatible"},
           {Disposition::Reject, "reject"}}};
}

std::string_view to_string(Disposition d);
// The relation the synced decision carries: "supersedes", "contradicts", or none.
std::optional<std::string> relation_of(Disposition d);

// How a disposition is carried out for one parked proposal.
class DispositionBackend {
 public:
  virtual ~DispositionBackend() = default;
  // Syncs the parked proposal, with the relation pointing at the existing decision.
  virtual support::Status write_decision(const std::optional<std::string>& relation,
                                         const std::string& existing_id) = 0;
  // Sends the disposition record.
  virtual support::Status record(Disposition disposition, const std::string& existing_id,
                                 const std::string& proposed_summary,
                                 const std::string& existing_summary) = 0;
  // Removes the proposal from the conflict store; returns the proposals left for its intent.
  virtual std::size_t remove_parked() = 0;
};

struct DispositionOutcome {
  std::optional<std::string> relation;
  std::size_t remaining = 0;
};

// Records the disposition, syncs the proposal unless rejected, then unparks it. A failure
// of either cloud step leaves the proposal parked; the error text passes through.
support::Result<DispositionOutcome> apply(DispositionBackend& backend, Disposition disposition,
                                          const std::string& existing_id,
                                          const std::string& proposed_summary,
                                          const std::string& existing_summary);

// (proposed summary, existing summary) from a parked-conflict entry, each at most 2000
// characters, empty when not found.
std::pair<std::string, std::string> summaries_for(const std::optional<nlohmann::json>& entry,
                                                  const std::string& proposed_id,
                                                  const std::string& existing_id);

}  // namespace quorrel::services::decisions::disposition
