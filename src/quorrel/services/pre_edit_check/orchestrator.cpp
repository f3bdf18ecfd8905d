// Gathering intents, decisions and the enclosing symbol for a pre-edit check.
#include "quorrel/services/pre_edit_check/orchestrator.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/ast/enclosing_symbol.hpp"
#include "quorrel/services/decisions/calls.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/intents/intent_block_query.hpp"

namespace quorrel::services::pre_edit_check::orchestrator {

using nlohmann::json;
namespace rec = support::record;

// Turns a planned edit range into a verdict, using the intents and decisions recorded around it. A
// JSON request is read through the field spec; evaluate then asks the API for repository
// decisions, file decisions and intents, looks up the enclosing symbol, and reduces it all to one
// EvaluatorInput for the evaluator. A failed API source does not end the check: its name goes into
// failed_sources, from which to_json derives the degraded flag. Overlapping intents have to be
// matched before the repository decisions are picked, because that choice goes by owner id.
const rec::Spec& EvaluateRequest::record_spec() {
  using R = EvaluateRequest;
  // The order is also the positional order of the array form, so moving a field changes how
  // existing arrays are read.
  static const rec::Spec spec{"EvaluateRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"),
                               rec::field<&R::repo_path>("repoPath"),
                               rec::field<&R::file_path>("filePath"),
                               rec::field<&R::start_line>("startLine"),
                               rec::field<&R::end_line>("endLine"),
                               rec::field<&R::intent_id>("intentId"),
                               rec::field<&R::force_overrides>("forceOverrides", rec::defaulted)}};
  return spec;
}

// Five counts the fields up to endLine, which must be given; intentId and forceOverrides form the
// tail. The number has to move with the spec if a required field is added.
support::Result<EvaluateRequest> read_evaluate_request(const json& data) {
  // The optional tail may be left off; it takes its defaults.
  return rec::read_leading<EvaluateRequest>(data, 5);
}

namespace {

// The reply's `decisions` array; none when the source failed.
std::optional<std::vector<json>> decisions_from(const support::Result<json>& reply) {
  if (!reply.ok() || !reply->is_object()) return std::nullopt;
  const json& data = *reply;
  auto it = data.find("decisions");
  if (it == data.end() || !it->is_array()) return std::nullopt;
  // An error beside a decisions array still makes the source a failed one, so the caller reports
  // it instead of taking the array as a full answer.
  if (data.contains("error")) return std::nullopt;
  return std::vector<json>(it->begin(), it->end());
}

// The first present key decides; a wrong type gives none.
const json* first_present(const json& object, const char* a, const char* b) {
  if (auto it = object.find(a); it != object.end()) return &*it;
  if (auto it = object.find(b); it != object.end()) return &*it;
  return nullptr;
}

// Zero means no usable line: a missing, non-integer, negative or too large value gives it.
// 4294967295 is kept, while 4294967296 becomes 0 instead of wrapping.
std::uint32_t line_of(const json* v) {
  if (v == nullptr || !v->is_number_integer()) return 0;
  // Unsigned values are tested in their own type, since one above the signed 64-bit range would
  // turn negative in the branch below.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    return n > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(n);
  }
  auto n = v->get<std::int64_t>();
  return n < 0 || n > 0xFFFFFFFFll ? 0 : static_cast<std::uint32_t>(n);
}

}  // namespace

std::optional<EnclosingSymbol> enclosing_symbol_from(const json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("symbol");
  if (it == data.end() || it->is_null()) return std::nullopt;
  const json& s = *it;
  EnclosingSymbol out;
  // A symbol that is present but not an object, such as a bare string, still counts as found: both
  // names stay empty, the lines stay 0 and the kind is unknown.
  if (!s.is_object()) {
    out.fully_qualified_name = out.name;
    out.kind = "unknown";
    return out;
  }
  if (auto n = s.find("name"); n != s.end() && n->is_string()) out.name = n->get<std::string>();
  const json* fq = first_present(s, "fullyQualifiedName", "fully_qualified_name");
  // The short name is the fallback for a missing or non-text qualified name, so name has to be
  // read first.
  out.fully_qualified_name = fq != nullptr && fq->is_string() ? fq->get<std::string>() : out.name;
  if (auto k = s.find("kind"); k != s.end() && k->is_string()) out.kind = k->get<std::string>();
  else out.kind = "unknown";
  out.start_line = line_of(first_present(s, "startLine", "start_line"));
  out.end_line = line_of(first_present(s, "endLine", "end_line"));
  if (auto g = s.find("signature"); g != s.end() && g->is_string()) out.signature = g->get<std::string>();
  return out;
}

json to_json(const EvaluateResponse& response) {
  json out = json::object();
  types::write_into(response.output, out);
  if (response.enclosing_symbol) {
    const auto& s = *response.enclosing_symbol;
    out["enclosingSymbol"] = {{"name", s.name},           {"fullyQualifiedName", s.fully_qualified_name},
                              {"kind", s.kind},           {"startLine", s.start_line},
                              {"endLine", s.end_line},    {"signature", s.signature}};
  } else {
    // The key is present even without a symbol, as null, whereas language is left out when unset.
    out["enclosingSymbol"] = nullptr;
  }
  if (response.language) out["language"] = *response.language;
  out["degraded"] = !response.failed_sources.empty();
  out["failedSources"] = response.failed_sources;
  return out;
}

EvaluateResponse PreEditCheckService::evaluate(const EvaluateRequest& request,
                                               const std::string& session) const {
  EvaluateResponse response;

  // 1. The active intent: the request's, else this session's own current one.
  std::string active_intent;
  // An empty id counts as no id and falls through to the session lookup. Without an intent service
  // or a current intent, active_intent stays empty.
  if (request.intent_id && !request.intent_id->empty()) {
    active_intent = *request.intent_id;
  } else if (intents_) {
    active_intent = intents_->get_active_by_origin_and_quv(request.repo_origin, session).value_or("");
  }

  // 2-3. Repository and file decisions.
  auto repo_decisions = decisions_from(decisions::calls::project_decisions(*api_, request.repo_origin));
  // The failure is only recorded, and the check goes on with the sources that did answer.
  if (!repo_decisions) response.failed_sources.push_back("repoDecisions");
  auto file_decisions =
      decisions_from(decisions::calls::decisions_by_file(*api_, request.repo_origin, request.file_path));
  if (!file_decisions) response.failed_sources.push_back("fileDecisions");

  // 4. Enclosing symbol.
  const json symbol_reply =
      ast::enclosing_symbol(request.repo_path, request.file_path, request.start_line, request.end_line);

  // 5-7. Intents whose anchored blocks overlap the range, placed in the local file.
  std::vector<json> file_intents;
  if (auto fetched = intents::intent_block_query::fetch_intents_for_file(*api_, request.repo_origin, request.file_path);
      fetched.ok()) {
    file_intents = std::move(*fetched);
  } else {
    response.failed_sources.push_back("intents");
  }
  const auto matched = intents::intent_block_query::match_intents_for_lines(
      file_intents, request.repo_path, request.file_path, request.start_line, request.end_line, true);
  types::EvaluatorInput input;
  std::set<std::string> overlapping_ids;
  for (const auto& m : matched) {
    types::OverlappingIntent o;
    o.intent_id = intents::intent_block_query::intent_id_of(m.intent);
    if (auto t = m.intent.find("title"); t != m.intent.end() && t->is_string()) o.title = t->get<std::string>();
    o.block_start_line = m.block_start_line;
    o.block_end_line = m.block_end_line;
    o.overlap_start = m.overlap_start;
    o.overlap_end = m.overlap_end;
    // The id is copied before o is moved into the input, after which its strings can no longer be
    // relied on. Should an intent be matched twice, both entries are kept but the set holds its id
    // once.
    overlapping_ids.insert(o.intent_id);
    input.overlapping_intents.push_back(std::move(o));
  }

  // 9-10. Decisions of the overlapping intents, and of the file.
  const std::vector<json> no_decisions;
  // no_decisions is a named const vector so that both arms are lvalues: repo_list then refers to
  // one of them without a copy or a dangling temporary.
  const auto& repo_list = repo_decisions ? *repo_decisions : no_decisions;
  if (!overlapping_ids.empty()) {
    for (const auto& d : repo_list) {
      bool owned = false;
      // One overlapping owner is enough, and the flag makes sure that a decision owned by two
      // overlapping intents is added once, not twice.
      for (const auto& owner : decision_owners(d)) owned = owned || overlapping_ids.contains(owner);
      if (owned) input.intent_decisions.push_back(normalize_decision(d));
    }
  }
  if (file_decisions) {
    for (const auto& d : *file_decisions) input.file_decisions.push_back(normalize_decision(d));
  }

  // 11-12. Supersession and forced overrides.
  std::vector<supersedes::DecisionForSupersedes> records;
  records.reserve(repo_list.size());
  // Supersession is read from the whole repository list, not just the decisions picked above,
  // because the superseding decision may belong to an intent outside the range.
  for (const auto& d : repo_list) records.push_back(supersedes::read_for_supersedes(d));
  auto [active_set, repo_set] = supersedes::compute_supersedes(records, active_intent);
  input.active_superseded = std::move(active_set);
  input.repo_superseded = std::move(repo_set);
  input.forced.insert(request.force_overrides.begin(), request.force_overrides.end());

  // 13. The verdict.
  response.output = evaluator::evaluate(input);

  // 14. Symbol and language.
  response.enclosing_symbol = enclosing_symbol_from(symbol_reply);
  // On a reply that is not an object, find returns end(), so no type check is needed first.
  if (auto l = symbol_reply.find("language"); l != symbol_reply.end() && l->is_string()) {
    response.language = l->get<std::string>();
  }
  return response;
}

}  // namespace quorrel::services::pre_edit_check::orchestrator
