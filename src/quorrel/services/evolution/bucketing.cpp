// Stories bucketed by shared files and keywords, decision windows, statuses from edges.
#include "quorrel/services/evolution/bucketing.hpp"

#include <set>

#include <fmt/format.h>

#include "quorrel/services/clustering/bucketing.hpp"
#include "support/number.hpp"

namespace quorrel::services::evolution::bucketing {

using nlohmann::json;
namespace clustering = services::clustering::bucketing;

// Turns story JSON into buckets and windows of story positions, and evolution edges into one
// status per decision. bucket_stories reads stories through BucketStory::from_json and groups them
// by files and keywords, and split_bucket_windows cuts a large bucket into overlapping runs.
// Decisions are known by ids such as "s2:d0", made of zero-based positions in the stories vector
// and in a story's decisions array. Ids kept in edges therefore match only while the same stories
// stay in the same order. Malformed JSON is passed over without an error.
json EvolutionEdge::to_json() const {
  json out = {{"earlier", earlier}, {"later", later}, {"type", type}};
  if (reason) out["reason"] = *reason;
  return out;
}

// The type may be any text, as it is not compared with known names here. A "reason" that is
// missing or not text leaves the edge valid without one.
std::optional<EvolutionEdge> EvolutionEdge::from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto earlier = text("earlier"), later = text("later"), type = text("type");
  if (!earlier || !later || !type) return std::nullopt;
  return EvolutionEdge{*earlier, *later, *type, text("reason")};
}

std::string_view to_text(DecisionStatus status) {
  switch (status) {
    case DecisionStatus::Abandoned: return "abandoned";
    case DecisionStatus::Evolved: return "evolved";
    case DecisionStatus::Stable: return "stable";
    default: return "orphan";
  }
}

// The pointer leads into `story` itself, so it holds only while that value lives unchanged. An
// empty array still gives a non-null pointer.
const json* decisions_of(const json& story) {
  if (!story.is_object()) return nullptr;
  auto it = story.find("decisions");
  if (it == story.end() || !it->is_array()) return nullptr;
  return &*it;
}

// Counts elements that are not objects too, so that a decision's number is its array position.
std::size_t decision_count(const json& story) {
  const json* d = decisions_of(story);
  return d ? d->size() : 0;
}

BucketStory BucketStory::from_json(std::size_t index, const json& story) {
  BucketStory out;
  out.index = index;
  auto add_keywords = [&](const json& object, const char* key) {
    if (!object.is_object()) return;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return;
    for (auto& w : clustering::extract_keywords(it->get<std::string>())) out.keywords.insert(w);
  };
  add_keywords(story, "title");
  add_keywords(story, "summary");
  if (const json* decisions = decisions_of(story)) {
    out.has_decisions = !decisions->empty();
    for (const auto& d : *decisions) {
      add_keywords(d, "summary");
      if (!d.is_object()) continue;
      auto files = d.find("relatedFiles");
      // The second spelling is tried only when the first is absent, not when it holds something
      // other than an array.
      if (files == d.end()) files = d.find("related_files");
      if (files == d.end() || !files->is_array()) continue;
      for (const auto& f : *files) {
        if (!f.is_string()) continue;
        std::string path = f.get<std::string>();
        auto first = path.find_first_not_of('/');
        // Skips a path that is empty or only slashes, for which the substr below would have no
        // start.
        if (first == std::string::npos) continue;
        // "/src/a.cpp/" has first 1 and last 9, so nine characters remain: "src/a.cpp".
        path = path.substr(first, path.find_last_not_of('/') - first + 1);
        // With one separator, "src\a.cpp" and "src/a.cpp" count as the same shared file.
        for (auto& c : path) {
          if (c == '\\') c = '/';
        }
        if (!path.empty()) out.files.insert(std::move(path));
      }
    }
  }
  return out;
}

std::vector<std::vector<std::size_t>> bucket_stories(const std::vector<json>& stories) {
  std::vector<clustering::BucketItem> items;
  for (std::size_t i = 0; i < stories.size(); ++i) {
    auto b = BucketStory::from_json(i, stories[i]);
    if (!b.has_decisions) continue;
    // The item carries the story's own position, since skipped stories make places in `items`
    // differ from places in `stories`.
    items.push_back({std::move(b.files), std::move(b.keywords), b.index});
  }
  return clustering::bucket(items);
}

// With 100 stories of 3 decisions each, a window takes 50 stories and the next starts 20 further
// on: 0-49, 20-69, 40-89 and 60-99.
std::vector<std::vector<std::size_t>> split_bucket_windows(const std::vector<std::size_t>& bucket,
                                                           const std::vector<json>& stories) {
  std::vector<std::vector<std::size_t>> windows;
  std::size_t p = 0;
  while (p < bucket.size()) {
    std::vector<std::size_t> window;
    std::size_t count = 0;
    for (std::size_t k = p; k < bucket.size(); ++k) {
      count += decision_count(stories[bucket[k]]);
      // The non-empty test lets a first story with over 150 decisions in, so no window is empty.
      if (count > kWindowDecisions && !window.empty()) break;
      window.push_back(bucket[k]);
    }
    const bool reaches_end = p + window.size() >= bucket.size();
    const std::size_t size = window.size();
    windows.push_back(std::move(window));
    // Windows starting inside one that already reached the end would only ask again, at a
    // price, about stories already classified.
    if (reaches_end) break;
    // A window of 30 stories or fewer moves the start by one, which keeps the loop advancing.
    p += size > kWindowOverlap ? size - kWindowOverlap : 1;
  }
  return windows;
}

std::optional<std::pair<std::size_t, std::size_t>> parse_decision_id(std::string_view text) {
  if (text.size() < 4 || text[0] != 's') return std::nullopt;
  // The text starts with 's', so a match is at 1 or later and `colon - 1` below cannot wrap.
  // "s12:d3" gives 12 and 3.
  auto colon = text.find(":d");
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::size_t> {
    // Nineteen digits stay below 2^64, about 1.8e19.
    if (digits.size() > 19) return std::nullopt;
    return support::number::parse_unsigned<std::size_t>(digits, support::number::Plus::refused);
  };
  auto s = number(text.substr(1, colon - 1));
  auto d = number(text.substr(colon + 2));
  if (!s || !d) return std::nullopt;
  return std::make_pair(*s, *d);
}

std::string decision_id(std::size_t story, std::size_t decision) { return fmt::format("s{}:d{}", story, decision); }

std::map<std::string, DecisionStatus> annotate_decisions(const std::vector<json>& stories,
                                                         const std::vector<EvolutionEdge>& edges) {
  std::set<std::string> in_edges, contradicted, superseded;
  for (const auto& e : edges) {
    in_edges.insert(e.earlier);
    in_edges.insert(e.later);
    // Only the earlier end is marked. The later one is merely in an edge, unless another edge
    // marks it.
    if (e.type == "contradicts") contradicted.insert(e.earlier);
    if (e.type == "supersedes") superseded.insert(e.earlier);
  }
  std::map<std::string, DecisionStatus> out;
  for (std::size_t s = 0; s < stories.size(); ++s) {
    for (std::size_t d = 0; d < decision_count(stories[s]); ++d) {
      auto id = decision_id(s, d);
      DecisionStatus status = DecisionStatus::Orphan;
      // The order ranks the statuses: a decision both contradicted and superseded is Abandoned. If
      // s1:d0 supersedes s0:d0 and s2:d0 contradicts s1:d0, they become Evolved (s0:d0), Abandoned
      // (s1:d0) and Stable (s2:d0).
      if (contradicted.count(id)) {
        status = DecisionStatus::Abandoned;
      } else if (superseded.count(id)) {
        status = DecisionStatus::Evolved;
      } else if (in_edges.count(id)) {
        status = DecisionStatus::Stable;
      }
      out[id] = status;
    }
  }
  return out;
}

}  // namespace quorrel::services::evolution::bucketing
