// Id shape checks and labelling of the intent and decision ids found in an agent's turn.
#include "quorrel/services/references/reference_resolver.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/search_calls.hpp"
#include "quorrel/services/references/label_resolver.hpp"
#include "support/json.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace quorrel::services::references::reference_resolver {

namespace {

// Turns the raw id texts of a turn into labelled references. Each candidate is normalized,
// classified by its shape, expanded against the ids already known where possible, and then given a
// label. Full ids are labelled through the shared label cache, while shortened ones need a cloud
// search that draws on a budget lasting for one resolve call. A candidate that gets no label is
// dropped from the result instead of failing the call.
bool all_hex(std::string_view text) {
  for (char c : text) {
    if (support::url::hex_digit(c) < 0) return false;
  }
  return true;
}

}  // namespace

// Cuts the text at each dash and checks the pieces in turn against the five lengths. Empty text
// fails at once, since its first piece has 0 characters instead of 8.
bool is_canonical_uuid(std::string_view text) {
  static constexpr std::size_t kLengths[] = {8, 4, 4, 4, 12};
  std::size_t piece = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    const std::string_view part = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    // The piece count is tested first so that a sixth piece is refused before kLengths is read out
    // of range.
    if (piece >= 5 || part.size() != kLengths[piece] || !all_hex(part)) return false;
    ++piece;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return piece == 5;
}

// The order of the tests matters: 24 hex digits would also pass as a prefix, so Hex24 is tried
// first. "deadbeef" is a HexPrefix, the 7 digits "deadbee" are Other, and a run of 40 hex digits
// is again a HexPrefix.
ReferenceShape shape_of(std::string_view text) {
  if (is_canonical_uuid(text)) return ReferenceShape::Canonical;
  if (text.size() == 24 && all_hex(text)) return ReferenceShape::Hex24;
  if (text.size() < 8) return ReferenceShape::Other;
  if (all_hex(text)) return ReferenceShape::HexPrefix;
  return ReferenceShape::Other;
}

std::string normalize_candidate(std::string_view text) {
  return support::text::to_lower_ascii(support::text::trim(text));
}

ReferenceResolver::ReferenceResolver(std::shared_ptr<references::label_resolver::LabelResolver> labels,
                                     std::shared_ptr<api::ApiService> api)
    : labels_(std::move(labels)), api_(std::move(api)) {}

// Works on the text alone, without any lookup. The comparison is exact, so the candidate and the
// known ids must already be normalized, as resolve does. The shape decides the kind: 24 hex digits
// mean an intent, a UUID or a prefix means a decision.
std::optional<std::pair<std::string, RefKind>> ReferenceResolver::identify(const std::string& candidate,
                                                                           const std::vector<std::string>& known) {
  switch (shape_of(candidate)) {
    case ReferenceShape::Canonical:
      return std::make_pair(candidate, RefKind::decision);
    case ReferenceShape::Hex24:
      return std::make_pair(candidate, RefKind::intent);
    case ReferenceShape::Other:
      return std::nullopt;
    case ReferenceShape::HexPrefix:
      break;
  }
  const std::string* match = nullptr;
  std::size_t matches = 0;
  for (const auto& full : known) {
    if (full.size() < candidate.size() || full.compare(0, candidate.size(), candidate) != 0) continue;
    // A prefix never expands to an intent id.
    if (shape_of(full) == ReferenceShape::Hex24) continue;
    ++matches;
    match = &full;
  }
  // Only a single match expands the prefix. With none or several the prefix itself is returned,
  // and label leaves the choice to the cloud search.
  if (matches == 1) return std::make_pair(*match, RefKind::decision);
  return std::make_pair(candidate, RefKind::decision);
}

// The budget belongs to the caller and is lowered only on the prefix path, so full ids still get
// labels after it has run out.
std::optional<std::string> ReferenceResolver::label(const std::string& origin, const std::string& id,
                                                    RefKind kind, std::uint32_t& budget) const {
  if (kind == RefKind::intent) {
    if (!labels_) return std::nullopt;
    auto intent = labels_->resolve_intent(origin, id);
    if (!intent) return std::nullopt;
    return intent->title;
  }
  if (is_canonical_uuid(id)) {
    if (!labels_) return std::nullopt;
    auto decision = labels_->decision(origin, id);
    if (!decision) return std::nullopt;
    return decision->summary;
  }
  if (budget == 0 || !api_) return std::nullopt;
  // Charged before the call, so searches that find nothing count too: after 20 of them, further
  // prefixes in the same turn get no label.
  --budget;
  auto found = api::find_decision_by_prefix(*api_, origin, id);
  if (!found || !found->is_object()) return std::nullopt;
  auto summary = found->find("summary");
  if (summary == found->end() || !summary->is_string()) return std::nullopt;
  std::string text = summary->get<std::string>();
  auto decision_id = found->find("decisionId");
  // Filed under the full id from the reply, so a later lookup of that UUID can be served from the
  // cache. The supersedes list is passed empty.
  if (decision_id != found->end() && decision_id->is_string() && labels_) {
    labels_->remember_decision(origin, decision_id->get<std::string>(), text,
                               support::json::text_member_or(*found, "type"), {});
  }
  return text;
}

std::vector<ResolvedRef> ReferenceResolver::resolve(const std::string& origin,
                                                    const std::vector<std::string>& candidates,
                                                    const std::vector<std::string>& known_full) const {
  std::vector<std::string> known;
  for (const auto& k : known_full) {
    std::string n = normalize_candidate(k);
    // Known texts of no recognised shape are left out, so identify cannot expand a prefix into one
    // of them.
    if (shape_of(n) != ReferenceShape::Other) known.push_back(std::move(n));
  }
  std::set<std::string> taken;
  std::vector<ResolvedRef> out;
  std::uint32_t budget = PREFIX_BUDGET;
  for (const auto& raw : candidates) {
    auto identified = identify(normalize_candidate(raw), known);
    if (!identified) continue;
    auto& [id, kind] = *identified;
    // Checked after identify, so a prefix that expanded to a full id and that same full id written
    // out count as one reference. The first to get a label sets the position in the output.
    if (!taken.insert(id).second) continue;
    auto text = label(origin, id, kind, budget);
    if (!text) {
      // Not found this time: a later candidate with the same id may try again.
      taken.erase(id);
      continue;
    }
    out.push_back(ResolvedRef{id, kind, std::move(*text)});
  }
  return out;
}

}  // namespace quorrel::services::references::reference_resolver
