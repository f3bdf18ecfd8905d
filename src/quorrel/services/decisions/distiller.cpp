// Distilling a bucket of captured decisions with one model call, and reading the reply.
#include "quorrel/services/decisions/distiller.hpp"

#include <array>
#include <chrono>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/llm_json.hpp"
#include "support/lowercase.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

namespace quorrel::services::decisions::distiller {

using nlohmann::json;
using support::Error;
using support::Result;

namespace {

// Reduces a bucket of captured decisions to a few proposed ones with a single model call, and
// converts the results between forms. The service resolves credentials, builds the prompt, calls
// the model and parses the reply, passing a failure of any of these fallible steps up as an error.
// Parsing is strict about the reply as a whole but lenient about its elements, dropping those it
// cannot accept. Proposals have two JSON forms: a snake-case one that can be read back, and a
// camel-case body for syncing.
constexpr std::uint32_t kMaxTokens = 4096;

// Expects text already in lower case and compares it exactly with the variant names. An unknown
// name gives no value rather than a default type, which lets the caller drop the element.
std::optional<decisions::DecisionType> strict_type(const std::string& lowered) {
  for (const auto& v : record_variants(decisions::DecisionType{})) {
    if (lowered == v.name) return v.value;
  }
  return std::nullopt;
}

// A missing key and a value that is not an array both give an empty list, so these fields cannot
// cause an element to be rejected.
std::vector<std::string> texts_of(const json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return {};
  return decisions::ephemeral_store::text_elements(*it);
}

std::optional<std::string> lowered_text(const json& value, const char* key) {
  auto text = support::json::trimmed_text_member(value, key);
  if (!text) return std::nullopt;
  return support::text::to_lower_unicode(*text);
}

using support::json::trimmed_text_member;

}  // namespace

// The same three texts always give the same id, so distilling again to identical wording yields
// the same decision id. A change in any of them, even in the case of a letter in the summary, is a
// different name to hash. Altering the separator or the order of the parts would change the ids of
// existing decisions.
std::string proposed_decision_id(std::string_view type, std::string_view summary, std::string_view rationale) {
  static constexpr std::array<std::uint8_t, 16> kOidNamespace = {
      0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  return support::ids::uuid_v5(kOidNamespace, fmt::format("{}|{}|{}", type, summary, rationale));
}

json ProposedDecision::to_json() const {
  return json{{"decision_id", decision_id},
              {"decision_type", std::string(decisions::to_text(decision_type))},
              {"summary", summary},
              {"rationale", rationale},
              {"related_files", related_files},
              {"confidence", confidence ? json(*confidence) : json(nullptr)},
              {"source_thought_ids", source_thought_ids},
              {"applies_when", applies_when ? json(*applies_when) : json(nullptr)},
              {"surface", surface ? json(*surface) : json(nullptr)}};
}

json to_json(const std::vector<ProposedDecision>& list) {
  json out = json::array();
  for (const auto& d : list) out.push_back(d.to_json());
  return out;
}

// Reads the form written by to_json and stops at the first error. Six keys are required, and a
// missing one is reported by name; "confidence", "applies_when" and "surface" may be absent. The
// id is taken as stored and is not recomputed from the texts.
Result<ProposedDecision> ProposedDecision::from_json(const json& value) {
  if (!value.is_object()) return Error("invalid type: expected struct ProposedDecision");
  ProposedDecision d;
  // Hands back a pointer into value instead of a copy, which is why the uses below dereference
  // twice: once for the result, once for the pointer.
  const auto need = [&](const char* key) -> Result<const json*> {
    auto it = value.find(key);
    if (it == value.end()) return support::make_error("missing field `{}`", key);
    return &*it;
  };
  auto id = need("decision_id");
  if (!id.ok()) return id.error();
  VELK_TRY(support::record::read_value(**id, d.decision_id));
  auto type = need("decision_type");
  if (!type.ok()) return type.error();
  VELK_TRY(support::record::read_value(**type, d.decision_type));
  auto summary = need("summary");
  if (!summary.ok()) return summary.error();
  VELK_TRY(support::record::read_value(**summary, d.summary));
  auto rationale = need("rationale");
  if (!rationale.ok()) return rationale.error();
  VELK_TRY(support::record::read_value(**rationale, d.rationale));
  auto files = need("related_files");
  if (!files.ok()) return files.error();
  VELK_TRY(support::record::read_value(**files, d.related_files));
  auto thoughts = need("source_thought_ids");
  if (!thoughts.ok()) return thoughts.error();
  VELK_TRY(support::record::read_value(**thoughts, d.source_thought_ids));
  if (auto it = value.find("confidence"); it != value.end()) VELK_TRY(support::record::read_value(*it, d.confidence));
  if (auto it = value.find("applies_when"); it != value.end()) {
    VELK_TRY(support::record::read_value(*it, d.applies_when));
  }
  if (auto it = value.find("surface"); it != value.end()) VELK_TRY(support::record::read_value(*it, d.surface));
  return d;
}

// Text that cannot be parsed and a literal null both come back as null, so callers must check for
// the type they need before looking up keys.
json read_reply_document(std::string_view reply) {
  return support::llm_json::read_value(reply, support::llm_json::Recovery::object_cut).value_or(json(nullptr));
}

// Type, summary and rationale decide whether an element is kept: the type must be a known name in
// any letter case, and the two texts must not be empty after trimming. The other fields are
// optional, and an unusable one does not cost the element.
std::optional<ProposedDecision> parse_one_proposed(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto type_text = lowered_text(value, "type");
  if (!type_text) return std::nullopt;
  auto type = strict_type(*type_text);
  if (!type) return std::nullopt;
  auto summary = trimmed_text_member(value, "summary");
  if (!summary || summary->empty()) return std::nullopt;
  std::string rationale = trimmed_text_member(value, "rationale").value_or("");
  if (rationale.empty()) return std::nullopt;

  ProposedDecision d;
  d.decision_type = *type;
  d.summary = std::move(*summary);
  d.rationale = std::move(rationale);
  // "High" is kept as "high", while a value such as "certain" leaves the confidence unset and the
  // decision is still accepted.
  if (auto c = lowered_text(value, "confidence"); c && (*c == "low" || *c == "medium" || *c == "high")) {
    d.confidence = std::move(*c);
  }
  if (auto a = trimmed_text_member(value, "appliesWhen"); a && !a->empty()) d.applies_when = std::move(*a);
  if (auto s = texts_of(value, "surface"); !s.empty()) d.surface = std::move(s);
  // Hashes the lowered type with the trimmed texts, so "Fork" and "fork" give one id. It must read
  // d.summary and d.rationale, since the local strings have been moved from.
  d.decision_id = proposed_decision_id(*type_text, d.summary, d.rationale);
  d.related_files = texts_of(value, "relatedFiles");
  d.source_thought_ids = texts_of(value, "sourceThoughtIds");
  return d;
}

// With three elements, one of them of an unknown type, the result holds two and no error. An empty
// "decisions" list is a success with nothing in it.
Result<std::vector<ProposedDecision>> parse_distiller_reply(std::string_view reply) {
  const json document = read_reply_document(reply);
  if (!document.is_object()) return Error("model reply is not a JSON object");
  auto list = document.find("decisions");
  if (list == document.end() || !list->is_array()) return Error("model reply holds no \"decisions\" list");
  std::vector<ProposedDecision> out;
  for (const auto& element : *list) {
    if (auto d = parse_one_proposed(element)) out.push_back(std::move(*d));
  }
  return out;
}

// Callers of this form cannot tell a failed reply from one that keeps nothing; distill uses the
// stricter form for that reason.
std::vector<ProposedDecision> parse_distiller_response(std::string_view reply) {
  auto parsed = parse_distiller_reply(reply);
  return parsed.ok() ? std::move(parsed).value() : std::vector<ProposedDecision>{};
}

json build_distilled_sync_payload(const std::string& origin, const std::string& intent_id,
                                  const std::vector<ProposedDecision>& decisions,
                                  std::optional<decisions::TimePoint> deleted_at,
                                  std::optional<decisions::TimePoint> sent_at) {
  // Taken once before the loop, so the decisions in one body share the same timestamp.
  const std::string timestamp = decisions::format_utc(sent_at.value_or(std::chrono::system_clock::now()), false);
  json list = json::array();
  for (const auto& d : decisions) {
    json item{{"decisionId", d.decision_id},
              {"timestamp", timestamp},
              {"decisionType", std::string(decisions::to_text(d.decision_type))},
              {"summary", d.summary},
              {"rationale", d.rationale},
              {"relatedFiles", d.related_files},
              {"source", "distiller"},
              {"sourceThoughtIds", d.source_thought_ids}};
    // Absent values are left out of this body, unlike in to_json, which writes them as null.
    if (d.confidence) item["confidence"] = *d.confidence;
    list.push_back(std::move(item));
  }
  json body{{"origin", origin}, {"intentIds", json::array({intent_id})}, {"decisions", std::move(list)}};
  if (deleted_at) body["deletedAt"] = decisions::format_utc(*deleted_at, false);
  return body;
}

Result<std::vector<ProposedDecision>> DistillerService::distill(const decisions::ephemeral_store::Bucket& bucket,
                                                                const IntentSummary& intent,
                                                                const std::vector<std::string>& changed_files) const {
  // Checked before credentials are resolved, so an empty bucket succeeds even where none are
  // configured.
  if (bucket.decisions.empty()) {
    spdlog::info("distiller: empty bucket for intent={} — skipping LLM call", bucket.intent_id);
    return std::vector<ProposedDecision>{};
  }
  auto credentials = api_->resolve_llm_credentials(false, "distiller");
  if (!credentials.ok()) return credentials.error();
  const std::string user = decisions::distiller_prompt::build_distiller_user_prompt(intent, bucket, changed_files);
  spdlog::info("distiller: running for intent={} ({} ephemerals → Sonnet via {})", bucket.intent_id,
               bucket.decisions.size(), inference::analyzer::provider_name(credentials->provider));
  auto client = inference::analyzer::StoryAnalyzer::from_credentials(*credentials);
  auto reply = client.call_llm_public(decisions::distiller_prompt::DISTILLER_SYSTEM_PROMPT, user, kMaxTokens);
  if (!reply.ok()) return reply.error().context("distiller: LLM call failed");
  // A reply that arrives but has no readable list is an error here, so it is not mistaken for a
  // bucket with nothing worth keeping.
  auto parsed = parse_distiller_reply(*reply);
  if (!parsed.ok()) {
    spdlog::warn("distiller: unreadable reply for intent={}: {}", bucket.intent_id, parsed.error().message());
    return parsed.error().context("distiller: unreadable model reply");
  }
  spdlog::info("distiller: produced {} proposed decisions for intent={}", parsed->size(), bucket.intent_id);
  return parsed;
}

}  // namespace quorrel::services::decisions::distiller
