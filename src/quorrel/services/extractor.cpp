// Decision extraction from agent capture logs: prompt, reply, checkpoints, debounced runs.
#include "quorrel/services/extractor.hpp"

#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/runtime.hpp"
#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/capture_thoughts.hpp"
#include "quorrel/services/decisions/types.hpp"
#include "quorrel/services/decisions/distiller.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/fs.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::extractor {

using nlohmann::json;
using support::Error;
using support::Result;
using support::Status;

namespace {

constexpr std::uint32_t kMaxTokens = 4096;
// A batch with less content than this is consumed without a model call.
constexpr std::size_t kMinDeltaBytes = 200;

// Lower-case names, matched after parse_one_decision lowers the model's text. They must agree with
// the six types listed in the prompt: a type added there alone would have its decisions discarded.
const std::set<std::string, std::less<>> kTypes = {"fork",       "tradeoff",   "abandoned",
                                                   "discovery",  "constraint", "dependency"};

using support::json::trimmed_text_member;

// Treats a missing member and a blank one alike, so callers need a single test.
std::optional<std::string> non_empty_trimmed(const json& value, const char* key) {
  auto t = trimmed_text_member(value, key);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// A missing or non-array member gives an empty list, so a badly shaped optional field never costs
// the whole decision.
std::vector<std::string> texts_of(const json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return {};
  return decisions::ephemeral_store::text_elements(*it);
}

bool is_blank(std::string_view line) { return support::text::trim(line).empty(); }

}  // namespace

// Maps the keys of one capture log line to the fields of CaptureEntry; run_extraction reads each
// line through it. The names are those found in the log, so renaming one here stops existing logs
// from being read properly. The spec is built once, on first use.
const support::record::Spec& CaptureEntry::record_spec() {
  using R = CaptureEntry;
  static const support::record::Spec spec{"CaptureEntry",
                                          {
                                              support::record::field<&R::session_id>("session_id"),
                                              support::record::field<&R::turn>("turn"),
                                              support::record::field<&R::ts>("ts"),
                                              support::record::field<&R::cwd>("cwd"),
                                              support::record::field<&R::uuid>("uuid"),
                                              support::record::field<&R::content>("content"),
                                          }};
  return spec;
}

// The key names and type names here are a contract with parse_one_decision, so change both
// together. The empty "decisions" list matters as well: it lets the parser tell "nothing found"
// from an unreadable reply. The length limits are requests to the model; the parser does not
// enforce them.
const char* const EXTRACTOR_SYSTEM_PROMPT = R"PROMPT(You are an extraction assistant for a software-engineering coordination system.

You are given a sequence of an AI agent's text responses to the user from a single Claude Code session. Identify the decisions the agent verbalised to the user. Each decision has one of six types:
- fork — chose between meaningful alternatives
- abandoned — tried an approach and rejected it
- discovery — found unexpected behavior, limitation, or non-obvious fact
- constraint — identified a hard requirement future code must respect
- tradeoff — made an explicit trade-off between competing concerns
- dependency — selected an external library / tool / API

Only count decisions the agent stated explicitly, with a rationale. Typical patterns:
- "I'll use X because Y"
- "Chose A over B because…"
- "Rejecting Z because…"
- "X won't work because… so I'll do Y"
- "The constraint here is X"

Skip aggressively. These are not decisions:
- process narration ("Now I'll read the file", "Let me check")
- confirmations and status reports
- restated user prompts, or summaries of work just performed
- questions to the user
- vague speculation or hedging without a chosen position
- tool-call setup chatter

When no load-bearing decision is present, answer {"decisions": []}. That is the common case for short or purely procedural sessions.

Output STRICT JSON in this shape:
{
  "decisions": [
    {
      "type": "fork|abandoned|discovery|constraint|tradeoff|dependency",
      "summary": "<= 200 chars, the position taken",
      "rationale": "<= 600 chars, why",
      "context": "<= 400 chars, what the agent was reasoning about (optional)",
      "alternatives": ["..."],  // optional
      "consequences": "...",  // optional
      "relatedFiles": ["path/to/file"],  // file paths the agent referenced
      "confidence": "high|medium|low",
      "sourceThoughtIds": ["uuid", ...]  // capture-entry UUIDs that supported this decision
    }
  ]
}

If there are no load-bearing decisions, return {"decisions": []}.
Do not include any commentary outside the JSON.)PROMPT";

std::string build_extraction_user_prompt(const std::string& intent_id, const std::vector<CaptureEntry>& entries) {
  std::string out = fmt::format("Active intent: {}\n\n", intent_id);
  out += "Assistant text responses from this session (chronological):\n\n";
  // The turn number is the position within this batch, counted from 0, and not the entry's stored
  // turn. The uuid is printed so that the model can cite it in "sourceThoughtIds".
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out += fmt::format("---\nturn #{} | uuid={} | ts={}\n{}\n", i, e.uuid.value_or("(no-uuid)"), e.ts.value_or(""),
                       e.content);
  }
  return out;
}

// Type, summary and rationale are required, and lacking any of them rejects the element.
// Everything else is optional and falls back to empty or to the default of ParsedDecision.
std::optional<ParsedDecision> parse_one_decision(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto type = trimmed_text_member(value, "type");
  if (!type) return std::nullopt;
  std::string lowered = support::text::to_lower_unicode(*type);
  if (!kTypes.contains(lowered)) return std::nullopt;
  auto summary = non_empty_trimmed(value, "summary");
  if (!summary) return std::nullopt;
  auto rationale = non_empty_trimmed(value, "rationale");
  if (!rationale) return std::nullopt;
  ParsedDecision d;
  d.type_name = std::move(lowered);
  d.summary = std::move(*summary);
  d.rationale = std::move(*rationale);
  // "High" is lowered and accepted; a level such as "certain" is ignored, which leaves the default
  // confidence in place.
  if (auto c = trimmed_text_member(value, "confidence")) {
    std::string level = support::text::to_lower_unicode(*c);
    if (level == "low" || level == "medium" || level == "high") d.confidence = std::move(level);
  }
  d.context = non_empty_trimmed(value, "context");
  d.alternatives = texts_of(value, "alternatives");
  d.consequences = non_empty_trimmed(value, "consequences");
  d.related_files = texts_of(value, "relatedFiles");
  d.source_thought_ids = texts_of(value, "sourceThoughtIds");
  return d;
}

// Separates two kinds of trouble. A reply without a "decisions" list is an error, which makes
// run_extraction read the lines again; a bad element inside the list is merely skipped. A list of
// nothing but bad elements is therefore a successful, empty result.
Result<std::vector<ParsedDecision>> parse_extraction_reply(std::string_view reply) {
  const json document = decisions::distiller::read_reply_document(reply);
  if (!document.is_object()) return Error("model reply is not a JSON object");
  auto list = document.find("decisions");
  if (list == document.end() || !list->is_array()) return Error("model reply holds no \"decisions\" list");
  std::vector<ParsedDecision> out;
  for (const auto& element : *list) {
    if (auto d = parse_one_decision(element)) out.push_back(std::move(*d));
  }
  return out;
}

std::vector<ParsedDecision> parse_extraction_response(std::string_view reply) {
  // Folds an unreadable reply into an empty list. Code that must tell the two apart, as
  // run_extraction does, calls parse_extraction_reply instead.
  auto parsed = parse_extraction_reply(reply);
  return parsed.ok() ? std::move(parsed).value() : std::vector<ParsedDecision>{};
}

std::optional<std::filesystem::path> capture_log_path(const std::string& session_id) {
  // The id names a file: one that could leave the capture folder names no capture log.
  if (!support::fs::is_safe_name_component(session_id)) return std::nullopt;
  return capture_thoughts::capture_log_path(capture_thoughts::capture_dir(), session_id);
}

json TriggerOutcome::to_json() const {
  // Only a scheduled outcome carries the intent and origin; trigger leaves both empty for the
  // skipped kinds.
  switch (kind) {
    case TriggerKind::Scheduled:
      return json{{"outcome", "scheduled"}, {"intent_id", intent_id}, {"origin", origin}};
    case TriggerKind::SkippedNoRepo:
      return json{{"outcome", "skipped_no_repo"}};
    case TriggerKind::SkippedNoIntent:
      return json{{"outcome", "skipped_no_intent"}};
  }
  return json::object();
}

// ---- checkpoint table ----------------------------------------------------------------------

std::uint64_t CheckpointTable::bump_generation(const Key& key) {
  std::lock_guard lock(mu_);
  // Creates the entry if the key is new. No other method of the table does, so the remaining ones
  // do nothing, or answer 0 or false, for a key that was never triggered or has been cleared.
  auto& entry = entries_[key];
  // Stops at the maximum instead of wrapping round to 0, the value that stands for a missing key.
  if (entry.generation < std::numeric_limits<std::uint64_t>::max()) ++entry.generation;
  return entry.generation;
}

std::uint64_t CheckpointTable::generation(const Key& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // A missing key reads as 0, which bump_generation never returns. A job still waiting when the
  // table is cleared thus finds itself stale, as long as no new trigger has recreated its key.
  return it == entries_.end() ? 0 : it->second.generation;
}

std::uint64_t CheckpointTable::processed_lines(const Key& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.processed_lines;
}

void CheckpointTable::set_processed_lines(const Key& key, std::uint64_t lines) {
  std::lock_guard lock(mu_);
  // An absent key is not created, so a run that ends after clear() does not bring its old
  // checkpoint back. Moving the checkpoint also ends a row of unreadable replies, since the next
  // batch starts with fresh lines.
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.processed_lines = lines;
    it->second.unreadable_replies = 0;
  }
}

std::uint32_t CheckpointTable::count_unreadable_reply(const Key& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // Without an entry the answer is 0, which the caller takes as below the limit.
  if (it == entries_.end()) return 0;
  auto& count = it->second.unreadable_replies;
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  return count;
}

bool CheckpointTable::give_up_lines(const Key& key, std::uint64_t lines) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  it->second.processed_lines = lines;
  it->second.unreadable_replies = 0;
  // Sets the flag and tells whether it was unset before: true the first time, false from then on.
  // set_processed_lines does not reset it, so it lasts until the table is cleared.
  return !std::exchange(it->second.gave_up, true);
}

std::shared_ptr<std::mutex> CheckpointTable::run_lock(const std::string& intent_id) {
  std::lock_guard lock(mu_);
  // Locks are kept per intent and not per session, so two sessions working on one intent run one
  // after the other. The shared pointer lets a caller hold its lock after the table has forgotten
  // it.
  auto& slot = run_locks_[intent_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void CheckpointTable::clear() {
  std::lock_guard lock(mu_);
  // Running extractions keep their own copy of the lock; a later run makes a new one.
  entries_.clear();
  run_locks_.clear();
}

std::size_t CheckpointTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- the run -------------------------------------------------------------------------------

namespace {

// Leaves the lines up to `total` out after the model's replies to them could not be read.
void give_up(const std::string& intent_id, const std::string& origin, const std::string& session_id,
             std::size_t entries, std::uint64_t total, std::uint64_t owner, const ExtractionContext& context) {
  // Moves the checkpoint first, so the lines are left behind even when the user is not told.
  const bool first = context.table->give_up_lines({intent_id, session_id}, total);
  spdlog::warn("extractor: the model's replies for intent={} session={} could not be read {} times in a row; "
               "{} captured entries are left out",
               intent_id, session_id, kMaxUnreadableReplies, entries);
  // Told once per intent and session, and only to the user the entries were captured for.
  if (!first || !context.orchestration || context.api->session_generation() != owner) return;
  context.orchestration->send_now(json{
      {"type", "orchestration:extraction-skipped"},
      {"intentId", intent_id},
      {"repoOrigin", origin},
      {"sessionId", session_id},
      {"skippedEntries", entries},
      {"message", fmt::format("Decisions could not be extracted from {} entries of an agent session: the model's "
                              "replies could not be read {} times in a row, so these entries are left out.",
                              entries, kMaxUnreadableReplies)}});
}

}  // namespace

Status run_extraction(const std::string& intent_id, const std::string& origin, const std::string& session_id,
                      const ExtractionContext& context) {
  // The owner is settled once, at the start. The key binding, the store and the notice in give_up
  // all use this value, so a sign-in during the run cannot redirect its results to another user.
  const std::uint64_t owner = context.owner ? *context.owner : context.api->session_generation();
  // The transcript goes to a model only with the key of the user it was captured for.
  const api::SignInBinding bound(*context.api, owner);
  const CheckpointTable::Key key{intent_id, session_id};
  auto path = capture_log_path(session_id);
  // With the error code overload a failed check does not throw; it reads as a missing log, which
  // is a normal end and no error.
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec)) {
    spdlog::debug("extractor: capture log missing for session={}", session_id);
    return support::ok_status();
  }
  // A link planted at the log's name is not followed: what it points to never reaches the model.
  auto text = support::fs::read_beneath(path->parent_path(), path->filename());
  // One invalid UTF-8 sequence anywhere fails the run for the whole log. The checkpoint stays
  // where it was, and the cause is attached only when the read itself failed.
  if (!text.ok() || !support::utf8::is_valid(*text)) {
    Error outer(fmt::format("read capture log {}", path->string()));
    return text.ok() ? outer : Error(outer.message(), text.error());
  }

  // These views point into `text`, which must stay alive and unchanged while they are in use.
  std::vector<std::string_view> lines;
  for (const auto line : support::lines::split(*text)) {
    // The checkpoint counts non-blank lines, not lines of the file: five lines with one blank
    // among them give a total of 4. `start` and `total` must be counted the same way, or entries
    // would be skipped or read twice.
    if (!is_blank(line)) lines.push_back(line);
  }
  const std::uint64_t total = lines.size();
  const std::uint64_t start = context.table->processed_lines(key);
  // Also covers a log that is now shorter than its checkpoint.
  if (start >= total) {
    spdlog::debug("extractor: nothing new for intent={} session={} (start={} total={})", intent_id, session_id,
                  start, total);
    return support::ok_status();
  }

  std::vector<CaptureEntry> entries;
  std::size_t bytes = 0;
  for (std::uint64_t i = start; i < total; ++i) {
    auto entry = support::record::read_text<CaptureEntry>(lines[i]);
    // Lines that do not parse and entries without content are passed over, but they still count in
    // `total`. They are consumed along with the batch and do not block later lines.
    if (!entry.ok() || is_blank(entry->content)) continue;
    bytes += entry->content.size();
    entries.push_back(std::move(*entry));
  }
  if (entries.empty()) {
    // Advances although nothing was sent; otherwise each later run would read the same useless
    // lines again.
    context.table->set_processed_lines(key, total);
    return support::ok_status();
  }
  // A batch of 199 bytes is consumed unsent, one of 200 goes to the model. The small batch is not
  // saved up to be joined with the next one.
  if (bytes < kMinDeltaBytes) {
    spdlog::debug("extractor: delta {} bytes < {} for intent={} — skip but advance checkpoint", bytes,
                  kMinDeltaBytes, intent_id);
    context.table->set_processed_lines(key, total);
    return support::ok_status();
  }

  // Resolved only once there is something to send. A failure returns before the checkpoint moves,
  // so the next run gets the same lines.
  auto credentials = context.api->resolve_llm_credentials(true, "extractor");
  if (!credentials.ok()) return credentials.error();
  const std::string user = build_extraction_user_prompt(intent_id, entries);
  spdlog::info("extractor: running for intent={} session={} ({} new entries, {} bytes via {})", intent_id,
               session_id, entries.size(), bytes, inference::analyzer::provider_name(credentials->provider));
  auto client = inference::analyzer::StoryAnalyzer::from_credentials(*credentials);
  auto reply = client.call_llm_public(EXTRACTOR_SYSTEM_PROMPT, user, kMaxTokens);
  // A failed call leaves the checkpoint alone and does not count as an unreadable reply, so an
  // outage does not lead to entries being given up.
  if (!reply.ok()) return reply.error().context("extractor: LLM call failed");
  // A reply without a decisions list is a failed call: the same lines are read again, a few
  // times, and then left out.
  auto parsed = parse_extraction_reply(*reply);
  if (!parsed.ok()) {
    // The count already includes this reply. With a limit of 3, the first two unreadable replies
    // return an error and the third gives the lines up. That last case returns success, since the
    // checkpoint has moved and there is nothing left to retry.
    if (context.table->count_unreadable_reply(key) < kMaxUnreadableReplies) {
      return parsed.error().context("extractor: unreadable model reply");
    }
    give_up(intent_id, origin, session_id, entries.size(), total, owner, context);
    return support::ok_status();
  }
  // An empty list is a valid answer, so the lines are done with.
  if (parsed->empty()) {
    spdlog::info("extractor: no records produced for intent={}", intent_id);
    context.table->set_processed_lines(key, total);
    return support::ok_status();
  }

  // The ids of all entries in this batch, as a fallback for decisions that cite no source. Entries
  // without a uuid contribute nothing.
  std::vector<std::string> batch_thoughts;
  for (const auto& e : entries) {
    if (e.uuid) batch_thoughts.push_back(*e.uuid);
  }
  std::vector<decisions::ephemeral_store::EphemeralDecision> captured;
  for (auto& d : *parsed) {
    decisions::ephemeral_store::EphemeralDecision e;
    e.id = support::ids::uuid_v4();
    e.session_id = session_id;
    e.decision_type = decisions::parse_decision_type(d.type_name);
    e.summary = std::move(d.summary);
    e.rationale = std::move(d.rationale);
    e.related_files = std::move(d.related_files);
    // Copies the batch ids instead of moving them, because several decisions of one reply may need
    // the fallback.
    e.source_thought_ids = d.source_thought_ids.empty() ? batch_thoughts : std::move(d.source_thought_ids);
    captured.push_back(std::move(e));
  }
  // Taken before `captured` is moved into the store; the log line below still needs the number.
  const std::size_t appended = captured.size();
  // The store gets the owner along with the decisions. An empty result means that the sign-in
  // changed, and the run then ends with an error and leaves the checkpoint alone.
  const auto count = context.ephemeral->append_for_owner(owner, intent_id, origin, std::move(captured));
  if (!count) return support::Error("extractor: the sign-in changed during the run; its decisions are dropped");
  spdlog::info("extractor: appended {} ephemerals to bucket for intent={} (bucket now has {})", appended,
               intent_id, *count);
  // Moved only after the store has accepted the decisions. The other way round, a refused append
  // would lose them, as no later run would read these lines again.
  context.table->set_processed_lines(key, total);
  return support::ok_status();
}

// ---- the service ---------------------------------------------------------------------------

namespace {

// A run waiting out its debounce.
struct Debounced {
  std::string intent;
  std::string origin;
  std::string session_id;
  // The number bump_generation returned for the trigger that made this job; is_current compares it
  // with the table's latest.
  std::uint64_t generation = 0;
  // Holds everything the run needs. The waiting callbacks capture the job and not the
  // ExtractorService, so they do not depend on the service object still existing.
  ExtractionContext context;
};

// Only the last trigger of a burst runs: a later one has bumped the generation.
bool is_current(const Debounced& job) {
  // Generations are per intent and session. If three triggers in a row get 4, 5 and 6, the jobs
  // holding 4 and 5 find 6 here and drop out, and the last one runs. Triggers of another session
  // do not disturb it.
  const std::uint64_t current = job.context.table->generation({job.intent, job.session_id});
  if (current == job.generation) return true;
  spdlog::debug("extractor: stale debounce for intent={} (captured={} current={})", job.intent, job.generation,
                current);
  return false;
}

void run_debounced(const Debounced& job) {
  // Declared before the guard so that it is destroyed after it: the mutex must outlive its
  // unlocking, even if the table has dropped its own pointer meanwhile. Holding it for the whole
  // run keeps two runs from starting at the same checkpoint.
  auto lock = job.context.table->run_lock(job.intent);
  std::lock_guard running(*lock);
  // Nobody waits for the result, so a failure ends in the log. The lines it left unprocessed are
  // picked up by the run of a later trigger.
  if (Status s = run_extraction(job.intent, job.origin, job.session_id, job.context); !s.ok()) {
    spdlog::warn("extractor: extraction run failed: {}", s.error().message());
  }
}

}  // namespace


// The runtime is held weakly and must be locked before use, so this service does not keep it
// alive.
ExtractorService::ExtractorService(
    std::shared_ptr<api::ApiService> api, std::shared_ptr<intents::intent::IntentService> intents,
    std::shared_ptr<decisions::ephemeral_store::EphemeralStore> ephemeral, std::shared_ptr<runtime::Runtime> runtime,
    std::shared_ptr<agents::orchestration_broadcast::OrchestrationBroadcaster> orchestration)
    : api_(std::move(api)),
      intents_(std::move(intents)),
      ephemeral_(std::move(ephemeral)),
      runtime_(runtime),
      orchestration_(std::move(orchestration)) {}

void ExtractorService::set_debounce(std::chrono::milliseconds debounce, Sleep sleep) {
  // Affects later triggers only, since trigger copies both values under this lock. An empty
  // `sleep` selects the timer instead of a blocking wait.
  std::lock_guard lock(options_mu_);
  debounce_ = debounce;
  sleep_ = std::move(sleep);
}

std::optional<std::string> ExtractorService::current_intent(const std::string& origin, const std::string& session_id,
                                                            const std::string& session_key) const {
  // The session's own pointer first; it names the intent this session works on.
  for (const std::string& key : {session_id, session_key}) {
    // An empty key cannot name a session and is not looked up. The session id has precedence over
    // the session key.
    if (key.empty()) continue;
    if (auto id = intents_->get_active_by_origin_and_quv(origin, key)) return id;
  }
  // Otherwise only a single current intent of the repository is unambiguous.
  const std::string prefix = support::text::to_lower_unicode(intents::intent_types::normalize_origin(origin)) + "|";
  // A set, because several sessions may share one intent: two sessions on the same id count as
  // one, and the choice stays unambiguous. The "|" that ends the prefix keeps an origin from
  // matching a longer one that merely begins with it.
  std::set<std::string> ids;
  for (const auto& [slot, sessions] : intents_->snapshot().current_per_session) {
    if (!slot.starts_with(prefix)) continue;
    for (const auto& [session, id] : sessions) ids.insert(id);
  }
  if (ids.size() == 1) return *ids.begin();
  if (ids.size() > 1) {
    spdlog::info("extractor: {} current intents for origin={} and none is the session's own — skipping",
                 ids.size(), origin);
  }
  return std::nullopt;
}

// Returns at once; the extraction itself runs later in the background, and its result is not
// reported here. The intent is chosen now, so a change of the active intent during the wait does
// not move the run to another one.
TriggerOutcome ExtractorService::trigger(const std::string& session_id, const std::string& cwd,
                                         const std::string& session_key) {
  std::optional<std::string> origin;
  // A folder that is no repository, a repository without a remote and a remote that normalises to
  // nothing all leave `origin` empty, and all end as SkippedNoRepo.
  if (auto repo = git::git2_repository::Git2Repository::open(cwd); repo.ok()) {
    if (auto remote = repo->get_remotes()) {
      std::string normal = intents::intent_types::normalize_origin(*remote);
      if (!normal.empty()) origin = std::move(normal);
    }
  }
  if (!origin) {
    spdlog::debug("extractor: no repo origin resolvable from cwd={}", cwd);
    return {TriggerKind::SkippedNoRepo, {}, {}};
  }
  auto intent_id = current_intent(*origin, session_id, session_key);
  if (!intent_id) {
    spdlog::debug("extractor: no active intent for origin={}", *origin);
    return {TriggerKind::SkippedNoIntent, {}, {}};
  }

  const CheckpointTable::Key key{*intent_id, session_id};
  // Taking a new number makes any job still waiting for this intent and session stale, which
  // restarts the debounce.
  const std::uint64_t generation = table_->bump_generation(key);
  std::chrono::milliseconds debounce;
  Sleep sleep;
  {
    // Copied out so that the lock is not held while waiting.
    std::lock_guard lock(options_mu_);
    debounce = debounce_;
    sleep = sleep_;
  }

  // The run works for whoever this trigger came for, not whoever is signed in when it runs.
  Debounced job{*intent_id, *origin, session_id, generation,
                ExtractionContext{api_, ephemeral_, table_, api_->working_generation(), orchestration_}};
  if (auto rt = runtime_.lock()) {
    if (sleep) {
      // A wait the caller supplied blocks: it gets a task of its own.
      rt->spawn("extractor", [job, debounce, sleep](std::stop_token stop) {
        // The wait comes first, so that is_current sees triggers that arrived during it. If
        // `sleep` returns false, the task ends without a run.
        if (sleep(stop, debounce) && is_current(job)) run_debounced(job);
      });
    } else {
      // A timer on the engine's context: a burst of triggers holds no thread while it waits.
      auto timer = std::make_shared<asio::steady_timer>(rt->context(), debounce);
      // The handler holds the timer it belongs to. Without that copy the timer would be destroyed
      // when trigger returns, and its wait would be cancelled.
      timer->async_wait([timer, job, weak = runtime_](const std::error_code& ec) {
        // An error code means that the wait was cancelled. Staleness is checked before spawning,
        // so an outdated job never takes up a task.
        if (ec || !is_current(job)) return;
        // The model call blocks for long: not on a worker of the context.
        if (auto live = weak.lock()) live->spawn("extractor", [job](std::stop_token) { run_debounced(job); });
      });
    }
  }
  return {TriggerKind::Scheduled, *intent_id, *origin};
}

}  // namespace quorrel::services::extractor
