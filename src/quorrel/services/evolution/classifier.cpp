// Asking the model for evolution edges between a bucket's decisions, windowed when large.
#include "quorrel/services/evolution/classifier.hpp"

#include <set>
#include <tuple>

#include <spdlog/spdlog.h>

#include "quorrel/services/clustering/llm_json.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorrel::services::evolution::classifier {

using bucketing::decision_id;
using bucketing::decisions_of;
using nlohmann::json;

namespace {

using support::json::text_member_or;

}  // namespace

// Turns the decisions of a bucket into a model request and the reply into evolution edges, and
// copies stories with their decisions' statuses added. classify_bucket builds the entries and
// sends them in one request or window by window. Each request runs through classify_decisions,
// which writes the message, calls the analyzer and parses the reply. Ids built from positions in
// `stories` tie entries, edges and statuses together, so the steps must share one unchanged
// stories vector. A failed call is returned as an error, while an unreadable reply counts as no
// edges.
std::vector<json> build_decision_entries(const std::vector<std::size_t>& story_numbers,
                                         const std::vector<json>& stories) {
  std::vector<json> out;
  for (auto s : story_numbers) {
    // The numbers are used unchecked, so each must be below stories.size().
    const json& story = stories[s];
    const json* decisions = decisions_of(story);
    if (!decisions) continue;
    for (std::size_t d = 0; d < decisions->size(); ++d) {
      // An element that is not an object still gets an entry, with no files, so that ids keep
      // matching array positions.
      const json& decision = (*decisions)[d];
      json files = json::array();
      if (decision.is_object()) {
        if (auto it = decision.find("relatedFiles"); it != decision.end()) {
          // Copied as it stands, whatever its JSON type, since it is only shown to the model.
          files = *it;
        } else if (auto alt = decision.find("related_files"); alt != decision.end()) {
          files = *alt;
        }
      }
      out.push_back(json{{"id", decision_id(s, d)},
                         {"story_index", s},
                         {"story_title", text_member_or(story, "title")},
                         {"type", text_member_or(decision, "type")},
                         {"summary", text_member_or(decision, "summary")},
                         {"rationale", text_member_or(decision, "rationale")},
                         {"files", std::move(files)}});
    }
  }
  return out;
}

// The message calls the entries chronological but nothing here sorts them, so the order must come
// from the caller. The shape it asks for is the one extract_edges_from_value reads. "supersedes"
// and "contradicts" must keep the spelling that annotate_decisions compares with; the other two
// types only make a decision Stable.
std::string edges_user_message(const std::vector<json>& entries) {
  std::string listing = json(entries).dump(2);
  return "These decisions come from related stories (ordered chronologically).\n"
         "Identify evolution relationships between them.\n"
         "\n"
         "Decisions:\n" +
         listing +
         "\n"
         "\n"
         "Output format:\n"
         "{\n"
         "  \"edges\": [\n"
         "    {\n"
         "      \"earlier\": \"s0:d0\",\n"
         "      \"later\": \"s5:d1\",\n"
         "      \"type\": \"supersedes|reinforces|contradicts|specializes\",\n"
         "      \"reason\": \"Brief explanation\"\n"
         "    }\n"
         "  ]\n"
         "}\n"
         "\n"
         "If no decisions are related, return {\"edges\": []}.";
}

// A malformed element is dropped alone and the remaining edges are kept.
std::vector<EvolutionEdge> extract_edges_from_value(const json& value) {
  std::vector<EvolutionEdge> out;
  if (!value.is_object()) return out;
  auto it = value.find("edges");
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (auto edge = EvolutionEdge::from_json(element)) out.push_back(std::move(*edge));
  }
  return out;
}

std::vector<EvolutionEdge> parse_edges_response(std::string_view reply) {
  auto object = clustering::extract_json_object(reply);
  if (!object) {
    // At most 200 bytes of the reply go to the log, as a reply can be long.
    spdlog::warn("Failed to parse edges response: {}",
                 std::string(support::text::truncate_bytes(support::text::trim(reply), 200)));
    return {};
  }
  return extract_edges_from_value(*object);
}

Result<std::vector<EvolutionEdge>> EdgeClassifier::classify_decisions(const std::vector<json>& entries) {
  const std::string user = edges_user_message(entries);
  spdlog::info("    LLM call: {} decisions", entries.size());
  auto reply = analyzer_.call_llm_public(prompt_, user, kEdgeMaxTokens);
  if (!reply.ok()) return reply.error();
  std::vector<EvolutionEdge> out;
  for (auto& e : parse_edges_response(*reply)) {
    // An edge from a decision to itself would lift an otherwise unrelated decision from Orphan to
    // Stable.
    if (e.earlier != e.later) out.push_back(std::move(e));
  }
  return out;
}

// Fewer than two entries cannot form an edge, so no call is spent on them. 800 entries still go in
// one request; 801 are split into windows.
Result<std::vector<EvolutionEdge>> EdgeClassifier::classify_bucket(const std::vector<std::size_t>& bucket,
                                                                   const std::vector<json>& stories) {
  auto entries = build_decision_entries(bucket, stories);
  if (entries.size() < 2) return std::vector<EvolutionEdge>{};
  if (entries.size() <= kMaxUnwindowedEntries) return classify_decisions(entries);
  return classify_bucket_windowed(bucket, stories);
}

// Only decisions that share a window can be linked, which is why the windows overlap.
Result<std::vector<EvolutionEdge>> EdgeClassifier::classify_bucket_windowed(const std::vector<std::size_t>& bucket,
                                                                            const std::vector<json>& stories) {
  auto windows = bucketing::split_bucket_windows(bucket, stories);
  // Overlapping windows can report the same edge twice. The reason is not part of the key, so the
  // first wording stays, while one pair with two different types gives two edges.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::vector<EvolutionEdge> out;
  for (std::size_t k = 0; k < windows.size(); ++k) {
    spdlog::debug("  Window {}/{}: {} stories", k + 1, windows.size(), windows[k].size());
    auto entries = build_decision_entries(windows[k], stories);
    if (entries.size() <= 1) continue;
    auto edges = classify_decisions(entries);
    // One failed window fails the whole bucket, and edges gathered from earlier windows are not
    // returned.
    if (!edges.ok()) return edges.error();
    for (auto& e : *edges) {
      // The key copies the strings before the edge is moved out, so the order within this line
      // matters.
      if (seen.insert({e.earlier, e.later, e.type}).second) out.push_back(std::move(e));
    }
  }
  return out;
}

// Gives one output per story, in the same order, even for a story that is not an object, which
// gets the fallbacks.
std::vector<json> build_curated_stories(const std::vector<json>& stories,
                                        const std::map<std::string, bucketing::DecisionStatus>& statuses) {
  std::vector<json> out;
  for (std::size_t s = 0; s < stories.size(); ++s) {
    const json& story = stories[s];
    // The fallback stands in only for a missing member; one that is present but null is copied as
    // null.
    auto member = [&](const char* key, json fallback) {
      if (story.is_object()) {
        if (auto it = story.find(key); it != story.end()) return *it;
      }
      return fallback;
    };
    json curated = json::object();
    curated["title"] = member("title", "");
    curated["summary"] = member("summary", "");
    curated["templateType"] = member("templateType", "feature");
    // "commits" wins when present, then "commitShas", then an empty array.
    curated["commits"] = story.is_object() && story.contains("commits") ? story["commits"]
                                                                         : member("commitShas", json::array());
    json decisions = json::array();
    if (const json* list = decisions_of(story)) {
      for (std::size_t d = 0; d < list->size(); ++d) {
        // Works on a copy, so adding "_status" leaves the input stories as they were.
        json decision = (*list)[d];
        if (decision.is_object()) {
          // A decision without a recorded status is written as an orphan. One that is not an
          // object is passed on without a status.
          auto it = statuses.find(decision_id(s, d));
          decision["_status"] = std::string(
              bucketing::to_text(it != statuses.end() ? it->second : bucketing::DecisionStatus::Orphan));
        }
        decisions.push_back(std::move(decision));
      }
    }
    curated["decisions"] = std::move(decisions);
    out.push_back(std::move(curated));
  }
  return out;
}

}  // namespace quorrel::services::evolution::classifier
