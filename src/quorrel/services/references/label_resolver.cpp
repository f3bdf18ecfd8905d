// Cached labels of intents and decisions, fetched from the cloud; decision supersession chains.
#include "quorrel/services/references/label_resolver.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/intents/intent_types.hpp"
#include "support/text.hpp"

namespace quorrel::services::references::label_resolver {

using nlohmann::json;

namespace {

// Turns ids of intents and decisions into short labels, going to the cloud only when the cache has
// no usable entry. A lookup peeks at its cache, notes the current sign-in, fetches, parses the
// reply and stores the result under that sign-in. Rejected ids, failed requests and unreadable
// replies all give none and leave the cache as it was, so the next call tries again. Each cache
// has its own mutex, which is not held during a request. The supersession chain is built
// separately, from decisions the caller has already fetched.
const json* text_of(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// Items that are not strings are skipped rather than failing the whole list, so ["a", 3, "b"]
// gives a and b.
std::vector<std::string> texts_of(const json& array) {
  std::vector<std::string> out;
  for (const auto& item : array) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

json IntentLabel::to_json() const { return json{{"id", id}, {"status", status}, {"title", title}}; }

json IntentLabel::serialize_list(const std::vector<IntentLabel>& labels) {
  json out = json::array();
  for (const auto& l : labels) out.push_back(l.to_json());
  return out;
}

json DecisionLabel::to_json() const {
  return json{{"depth", depth}, {"id", id}, {"summary", summary}, {"type", type}};
}

json DecisionLabel::serialize_list(const std::vector<DecisionLabel>& labels) {
  json out = json::array();
  for (const auto& l : labels) out.push_back(l.to_json());
  return out;
}

// The label carries the id that was asked for; an id inside the record is not read. A "title" that
// is present but not a string counts as missing, so "t" is tried next. No title at all means no
// label, while a missing status only leaves an empty string.
std::optional<IntentLabel> parse_intent(const std::string& id, const json& value) {
  if (value.is_null()) return std::nullopt;
  const json* title = text_of(value, "title");
  if (title == nullptr) title = text_of(value, "t");
  if (title == nullptr) return std::nullopt;
  const json* status = text_of(value, "status");
  if (status == nullptr) status = text_of(value, "st");
  return IntentLabel{id, title->get<std::string>(), status ? status->get<std::string>() : ""};
}

// Takes a pointer so that an absent member and a JSON null get the same answer. A summary can only
// come from an object, so past that check the value is known to be one.
std::optional<CachedDecision> parse_decision(const json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const json* summary = text_of(*value, "summary");
  if (summary == nullptr) summary = text_of(*value, "su");
  if (summary == nullptr) return std::nullopt;
  CachedDecision out;
  out.summary = summary->get<std::string>();
  for (const char* key : {"decisionType", "type", "dt"}) {
    if (const json* t = text_of(*value, key)) {
      out.decision_type = t->get<std::string>();
      break;
    }
  }
  // The first key that holds an array wins, even an empty one: with "supersedes": [] the short key
  // is not consulted.
  for (const char* key : {"supersedes", "sp"}) {
    auto it = value->find(key);
    if (it != value->end() && it->is_array()) {
      out.supersedes = texts_of(*it);
      break;
    }
  }
  return out;
}

// Walks level by level, so links come out nearest first. If A supersedes B and C, and B supersedes
// C and D, starting from A gives A at depth 1, B and C at depth 2 and D at depth 3; C is listed
// once although two decisions name it.
SupersessionChain assemble_chain(const std::vector<std::string>& start_ids,
                                 const std::map<std::string, CachedDecision>& fetched,
                                 const std::set<std::string>& tried) {
  SupersessionChain chain;
  // Start ids count as visited from the outset, so a cycle ends: with A superseding B and B
  // superseding A, a walk from A stops after two links.
  std::set<std::string> visited(start_ids.begin(), start_ids.end());
  std::vector<std::string> frontier;
  {
    std::set<std::string> seen;
    for (const auto& id : start_ids) {
      if (seen.insert(id).second) frontier.push_back(id);
    }
  }
  std::uint32_t depth = 1;
  while (!frontier.empty()) {
    std::vector<std::string> next;
    for (const auto& id : frontier) {
      auto it = fetched.find(id);
      if (it != fetched.end()) {
        // Past the cap a decision is counted but its own predecessors are not followed. A straight
        // line of 25 fetched decisions therefore gives 20 links and an older_count of 1, not 5.
        if (chain.links.size() >= kMaxChainLinks) {
          ++chain.older_count;
          continue;
        }
        for (const auto& older : it->second.supersedes) {
          if (visited.insert(older).second) next.push_back(older);
        }
        chain.links.push_back(DecisionLabel{id, it->second.summary, it->second.decision_type, depth});
      } else if (!tried.contains(id)) {
        ++chain.older_count;
      }
    }
    frontier = std::move(next);
    ++depth;
  }
  return chain;
}

LabelResolver::LabelResolver(std::shared_ptr<api::ApiService> api,
                             std::function<Clock::time_point()> now)
    : api_(std::move(api)), now_(std::move(now)) {}

std::uint64_t LabelResolver::sign_in_now() const { return api_ ? api_->working_generation() : 0; }

// Without a cloud client no sign-in ever ends, so entries stored under generation 0 are kept.
bool LabelResolver::sign_in_ended(std::uint64_t sign_in) const {
  return api_ && sign_in != api_->session_generation();
}

void LabelResolver::clear() {
  {
    std::lock_guard lock(intents_.mu);
    intents_.entries.clear();
  }
  std::lock_guard lock(decisions_.mu);
  decisions_.entries.clear();
}

// The two locks are taken in turn, so the sum is not a snapshot: an entry stored between them may
// or may not be counted.
std::size_t LabelResolver::size() {
  std::size_t n = 0;
  {
    std::lock_guard lock(intents_.mu);
    n += intents_.entries.size();
  }
  std::lock_guard lock(decisions_.mu);
  return n + decisions_.entries.size();
}

std::optional<IntentLabel> LabelResolver::peek_intent(const std::string& origin,
                                                      const std::string& id) {
  return peek(intents_, Key{origin, id});
}

void LabelResolver::remember_intent(const std::string& origin, const std::string& id,
                                    const std::string& title, const std::string& status) {
  if (id.empty() || title.empty()) return;
  store(intents_, Key{origin, id}, IntentLabel{id, title, status});
}

// Replaces whatever the key held, its supersedes list included, and files the entry under the
// sign-in of the calling thread.
void LabelResolver::remember_decision(const std::string& origin, const std::string& id,
                                      const std::string& summary, const std::string& type,
                                      std::vector<std::string> supersedes) {
  if (id.empty() || summary.empty()) return;
  store(decisions_, Key{origin, id}, CachedDecision{summary, type, std::move(supersedes)});
}

std::optional<IntentLabel> LabelResolver::resolve_intent(const std::string& origin,
                                                         const std::string& id) {
  if (auto cached = peek(intents_, Key{origin, id})) return cached;
  if (!api_) return std::nullopt;
  // The label belongs to the sign-in the lookup was made for, even if it ends meanwhile.
  const std::uint64_t sign_in = sign_in_now();
  auto segment = intents::intent_types::path_segment(id);
  // The segment only decides whether the id may be sent; get_intent receives the id itself. A
  // rejected id puts its error in the result, so it reaches the same warning as a failed request
  // without any call being made.
  support::Result<json> fetched = segment.ok() ? support::Result<json>(json(nullptr)) : segment.error();
  if (segment.ok()) {
    fetched = api_->get_intent(id, origin);
  }
  if (!fetched.ok()) {
    // A remote URL can carry a user name and password, so the origin is stripped of them before it
    // is logged.
    spdlog::warn("label: intent {} lookup failed on {}: {}", id,
                 intents::intent_types::strip_url_credentials(origin), fetched.error().message());
    return std::nullopt;
  }
  auto label = parse_intent(id, *fetched);
  if (!label) return std::nullopt;
  // Passing the sign-in noted before the request makes store drop the label if that sign-in ended
  // while the reply was on its way.
  store(intents_, Key{origin, id}, *label, sign_in);
  return label;
}

std::optional<CachedDecision> LabelResolver::decision(const std::string& origin,
                                                      const std::string& id) {
  if (auto cached = peek(decisions_, Key{origin, id})) return cached;
  if (!api_) return std::nullopt;
  const std::uint64_t sign_in = sign_in_now();
  auto segment = intents::intent_types::path_segment(id, "decision");
  support::Result<json> reply = segment.ok() ? support::Result<json>(json(nullptr)) : segment.error();
  if (segment.ok()) {
    // The origin is often a URL itself, so it is percent-encoded; a raw "&" or "#" in it would cut
    // the query short.
    const std::string path = fmt::format("/decisions/{}?origin={}", *segment,
                                         support::text::percent_encode_query_value(origin));
    reply = api_->make_authenticated_request("GET", path);
  }
  if (!reply.ok()) {
    spdlog::warn("label: decision {} lookup failed on {}: {}", id,
                 intents::intent_types::strip_url_credentials(origin), reply.error().message());
    return std::nullopt;
  }
  // The decision sits under a "decision" member. If the reply is no object or lacks that member,
  // the pointer stays null and parse_decision answers none.
  const json* member = nullptr;
  if (reply->is_object()) {
    if (auto it = reply->find("decision"); it != reply->end()) member = &*it;
  }
  auto parsed = parse_decision(member);
  if (!parsed) return std::nullopt;
  store(decisions_, Key{origin, id}, *parsed, sign_in);
  return parsed;
}

}  // namespace quorrel::services::references::label_resolver
