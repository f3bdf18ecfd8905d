// Carrying out a user's answer to a parked decision conflict, and conflict summaries.
#include "quorrel/services/decisions/disposition.hpp"

#include <nlohmann/json.hpp>

#include "support/json.hpp"
#include "support/text.hpp"

namespace quorrel::services::decisions::disposition {

using nlohmann::json;

namespace {

// Carries out the answer to a parked conflict through a backend interface, and finds the two
// summaries that go with it in a parked entry's JSON. The steps run in a fixed order: record the
// answer, write the decision where the answer calls for it, then unpark, with a failure stopping
// the steps after it. The summary lookup is separate and changes nothing; it yields strings in the
// order in which the apply step takes them.
constexpr std::size_t kSummaryChars = 2000;

using support::json::text_member;

// Returns a pointer into item, valid only as long as item lives, or null when there is no
// "conflictsWith" object.
const json* conflicts_with(const json& item) {
  if (!item.is_object()) return nullptr;
  auto it = item.find("conflictsWith");
  return it != item.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::string_view to_string(Disposition d) {
  // The argument only selects the overload for this enum; the table returned is the same for each
  // value.
  for (const auto& v : record_variants(d)) {
    if (v.value == d) return v.name;
  }
  return "";
}

std::optional<std::string> relation_of(Disposition d) {
  switch (d) {
    case Disposition::Supersede: return "supersedes";
    case Disposition::Contradicts: return "contradicts";
    default: return std::nullopt;
  }
}

support::Result<DispositionOutcome> apply(DispositionBackend& backend, Disposition disposition,
                                          const std::string& existing_id,
                                          const std::string& proposed_summary,
                                          const std::string& existing_summary) {
  // Recording comes first, so when it fails nothing has been written or unparked.
  if (auto s = backend.record(disposition, existing_id, proposed_summary, existing_summary); !s.ok()) {
    return s.error();
  }
  const auto relation = relation_of(disposition);
  // Compatible has no relation but is still written; only Reject skips the write, and it is still
  // recorded and unparked.
  if (disposition != Disposition::Reject) {
    if (auto s = backend.write_decision(relation, existing_id); !s.ok()) return s.error();
  }
  return DispositionOutcome{relation, backend.remove_parked()};
}

std::pair<std::string, std::string> summaries_for(const std::optional<json>& entry,
                                                  const std::string& proposed_id,
                                                  const std::string& existing_id) {
  if (!entry || !entry->is_object()) return {};
  const json* exact = nullptr;
  const json* fallback = nullptr;
  if (auto it = entry->find("conflicts"); it != entry->end() && it->is_array()) {
    for (const auto& item : *it) {
      const json* with = conflicts_with(item);
      if (with == nullptr || text_member(*with, "decisionId") != existing_id) continue;
      // The fallback is the first conflict against the same existing decision, whichever proposal
      // it belongs to. It can supply the existing summary but never the proposed one, which would
      // describe another proposal.
      if (fallback == nullptr) fallback = &item;
      if (exact == nullptr && text_member(item, "proposedDecisionId") == proposed_id) exact = &item;
    }
  }
  const json* proposed = nullptr;
  if (auto it = entry->find("proposedDecisions"); it != entry->end() && it->is_array()) {
    for (const auto& item : *it) {
      if (text_member(item, "decision_id") == proposed_id) {
        proposed = &item;
        break;
      }
    }
  }
  std::string proposed_summary;
  // The summary stored with the exact conflict wins over the one in "proposedDecisions".
  if (exact != nullptr && text_member(*exact, "proposedDecisionSummary")) {
    proposed_summary = *text_member(*exact, "proposedDecisionSummary");
  } else if (proposed != nullptr && text_member(*proposed, "summary")) {
    proposed_summary = *text_member(*proposed, "summary");
  }
  std::string existing_summary;
  if (const json* source = exact != nullptr ? exact : fallback) {
    // The dereference holds because an item becomes exact or fallback only after its
    // "conflictsWith" was found to be an object.
    existing_summary = text_member(*conflicts_with(*source), "summary").value_or("");
  }
  return {support::text::truncate_chars(proposed_summary, kSummaryChars),
          support::text::truncate_chars(existing_summary, kSummaryChars)};
}

}  // namespace quorrel::services::decisions::disposition
