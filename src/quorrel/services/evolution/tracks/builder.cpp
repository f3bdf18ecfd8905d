// Evolution tracks built by the model block by block: prompts, replies, applying steps.
#include "quorrel/services/evolution/tracks/builder.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/clustering/llm_json.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "support/json.hpp"
#include "support/lowercase.hpp"
#include "support/number.hpp"
#include "support/text.hpp"

namespace quorrel::services::evolution::tracks::builder {

using nlohmann::json;

namespace {

// Builds evolution tracks by showing a model the intents and decisions one block at a time. derive
// splits the sources, then for each block writes a prompt with the current tracks, calls the
// model, parses the reply and applies it to the same vector, so later blocks can extend what
// earlier ones made. The model names a track by its position, such as "t0". Tracks may therefore
// be appended but not removed or reordered between writing a prompt and applying its reply.
constexpr const char* kPrompt = "evolution-tracks";
// Counts intents only; decisions come on top. 200 intents make blocks of 80, 80 and 40.
constexpr std::size_t kBlockSize = 80;
constexpr std::uint32_t kBlockTokens = 8192;

std::string date_of(const std::string& created_at) {
  // Cuts after ten bytes unless the eleventh is a UTF-8 continuation byte (10xxxxxx), where the
  // cut would split a character. Such text, and text of ten bytes or fewer, is kept whole.
  if (created_at.size() > 10 && (static_cast<unsigned char>(created_at[10]) & 0xC0) != 0x80) {
    return created_at.substr(0, 10);
  }
  return created_at;
}

// A step without a text label is dropped, and so are ids that are not text. Ids are not checked
// against known evidence here; apply_block does that through clean_step.
std::vector<TrackStep> read_steps(const json& value) {
  std::vector<TrackStep> out;
  if (!value.is_array()) return out;
  auto texts = [](const json& obj, const char* key) {
    std::vector<std::string> ids;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return ids;
    for (const auto& e : *it) {
      if (e.is_string()) ids.push_back(e.get<std::string>());
    }
    return ids;
  };
  for (const auto& s : value) {
    if (!s.is_object()) continue;
    auto label = s.find("label");
    if (label == s.end() || !label->is_string()) continue;
    out.push_back({label->get<std::string>(), texts(s, "intentIds"), texts(s, "decisionIds"), std::nullopt});
  }
  return out;
}

using support::json::trimmed_text_member;

// "t" and an unsigned decimal (one leading "+" allowed) naming a position below `count`.
std::optional<std::size_t> track_index(std::string_view key, std::size_t count) {
  // With a count of 4, "t3" gives 3 and "t4" gives nothing, so a result can be used as an index
  // directly.
  if (key.empty() || key.front() != 't') return std::nullopt;
  const auto value = support::number::parse_unsigned<std::size_t>(key.substr(1));
  if (!value || *value >= count) return std::nullopt;
  return value;
}

// " Add cache" and "add CACHE" match. Only ASCII letters are folded, so other letters must agree
// exactly.
bool same_label(std::string_view a, std::string_view b) {
  return support::text::equals_ignoring_ascii_case(support::text::trim(a), support::text::trim(b));
}

// The comparison is exact, so "Evolution" is not a known kind.
bool known_kind(const std::string& kind) { return kind == "evolution" || kind == "reversal"; }

}  // namespace

// Blocks point into `intents` and `decisions`, so both must outlive them and stay unresized.
// Intents need to be in date order, because the last one of a block stands for its latest date.
std::vector<Block> split_blocks(const std::vector<SourceIntent>& intents, const std::vector<SourceDecision>& decisions,
                                std::size_t block_size) {
  std::vector<Block> blocks;
  // Zero would make the remainder below undefined.
  if (block_size == 0) block_size = 1;
  // With no intents there are no dates to divide by, so all decisions share one block whatever the
  // block size.
  if (intents.empty()) {
    if (decisions.empty()) return blocks;
    Block only;
    for (const auto& d : decisions) only.decisions.push_back(&d);
    blocks.push_back(std::move(only));
    return blocks;
  }
  std::unordered_map<std::string, std::size_t> block_of;
  for (std::size_t i = 0; i < intents.size(); ++i) {
    if (i % block_size == 0) blocks.emplace_back();
    blocks.back().intents.push_back(&intents[i]);
    // emplace keeps the first block for an id that occurs twice.
    block_of.emplace(intents[i].id, blocks.size() - 1);
  }
  for (const auto& d : decisions) {
    std::optional<std::size_t> target;
    // The first listed intent that is known decides, even when later ones lie in other blocks.
    for (const auto& id : d.intent_ids) {
      if (auto it = block_of.find(id); it != block_of.end()) {
        target = it->second;
        break;
      }
    }
    if (!target) {
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        // Takes the first block whose last intent is not dated before the decision. With blocks
        // ending on day 10 and day 20, a decision of day 15 goes to the second.
        if (!types::date_before(blocks[b].intents.back()->created_at, d.created_at)) {
          target = b;
          break;
        }
      }
    }
    // A decision later than every block's last intent goes to the final block. At least one block
    // exists here, since `intents` is not empty.
    blocks[target.value_or(blocks.size() - 1)].decisions.push_back(&d);
  }
  return blocks;
}

// Tracks are shown by key, kind, title and step labels only, without their evidence ids, which
// keeps a growing catalog short. The keys are positions that apply_block resolves again.
std::string build_block_prompt(const std::vector<Track>& tracks, const std::vector<const SourceIntent*>& intents,
                               const std::vector<const SourceDecision*>& decisions) {
  json t = json::array();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    json labels = json::array();
    for (const auto& s : tracks[i].steps) labels.push_back(s.label);
    t.push_back({{"key", fmt::format("t{}", i)}, {"kind", tracks[i].kind}, {"steps", labels}, {"title", tracks[i].title}});
  }
  json in = json::array();
  for (const auto* i : intents) {
    json o = {{"date", date_of(i->created_at)},
              {"description", i->description},
              {"id", i->id},
              {"status", i->status},
              {"title", i->title}};
    // Optional links are left out when absent, so the model sees no empty members.
    if (i->superseded_by) o["supersededBy"] = *i->superseded_by;
    in.push_back(std::move(o));
  }
  json de = json::array();
  for (const auto* d : decisions) {
    json o = {{"date", date_of(d->created_at)},
              {"id", d->id},
              {"intentIds", d->intent_ids},
              {"summary", d->summary},
              {"type", d->decision_type}};
    if (!d->contradicts.empty()) o["contradicts"] = d->contradicts;
    if (!d->supersedes.empty()) o["supersedes"] = d->supersedes;
    de.push_back(std::move(o));
  }
  json message = {{"decisions", de}, {"intents", in}, {"tracks", t}};
  // Invalid UTF-8 is written as the replacement character; the default handler would throw and end
  // the run over one bad byte.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A reply without a readable object gives an empty output, which apply_block takes as no change.
BlockOutput parse_block_output(std::string_view reply) {
  BlockOutput out;
  auto value = clustering::extract_json_object(reply);
  if (!value || !value->is_object()) return out;
  if (auto it = value->find("newTracks"); it != value->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto title = trimmed_text_member(e, "title");
      if (!title || title->empty()) continue;
      // The kind is kept as the model wrote it, or empty; apply_block turns an unknown one into
      // "evolution".
      RawTrack raw{std::move(*title), trimmed_text_member(e, "kind").value_or(""), {}};
      if (auto steps = e.find("steps"); steps != e.end()) raw.steps = read_steps(*steps);
      out.new_tracks.push_back(std::move(raw));
    }
  }
  if (auto it = value->find("extensions"); it != value->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto key = trimmed_text_member(e, "trackKey");
      if (!key || key->empty()) continue;
      Extension ext;
      ext.track_key = std::move(*key);
      // An empty title or kind counts as not given, so the track keeps its own.
      if (auto t = trimmed_text_member(e, "title"); t && !t->empty()) ext.title = std::move(*t);
      if (auto k = trimmed_text_member(e, "kind"); k && !k->empty()) ext.kind = std::move(*k);
      if (auto steps = e.find("appendSteps"); steps != e.end()) ext.append_steps = read_steps(*steps);
      out.extensions.push_back(std::move(ext));
    }
  }
  return out;
}

// Keeps labels unique within a track. A step whose label exists is merged in place, keeping the
// old label text and position: ids a, b joined with b, c become a, b, c.
void append_step(Track& track, TrackStep step) {
  for (auto& existing : track.steps) {
    if (!same_label(existing.label, step.label)) continue;
    auto merge = [](std::vector<std::string>& into, const std::vector<std::string>& from) {
      for (const auto& id : from) {
        if (std::find(into.begin(), into.end(), id) == into.end()) into.push_back(id);
      }
    };
    merge(existing.intent_ids, step.intent_ids);
    merge(existing.decision_ids, step.decision_ids);
    // The merged step keeps the earlier date, or whichever one is set.
    if (step.at && (!existing.at || types::date_before(*step.at, *existing.at))) existing.at = step.at;
    return;
  }
  track.steps.push_back(std::move(step));
}

Applied apply_block(std::vector<Track>& tracks, BlockOutput output, const KnownEvidence& known) {
  Applied applied;
  // Keys refer to the tracks the prompt listed, so the bound is their count before this reply adds
  // new ones.
  const std::size_t on_entry = tracks.size();
  for (auto& ext : output.extensions) {
    auto index = track_index(ext.track_key, on_entry);
    // An extension with an unknown key is ignored whole, and its evidence is not counted as
    // dropped.
    if (!index) continue;
    Track& track = tracks[*index];
    bool changed = false;
    for (auto& raw : ext.append_steps) {
      auto [step, dropped] = validate::clean_step(std::move(raw), known);
      // Counted before the step is tested, so a rejected step still adds its dropped evidence.
      applied.dropped_evidence += dropped;
      if (step) {
        append_step(track, std::move(*step));
        // Set even when append_step merges into an existing step and adds no new id.
        changed = true;
      }
    }
    if (ext.title && *ext.title != track.title) {
      track.title = *ext.title;
      changed = true;
    }
    // An unknown kind is ignored here, while a new track falls back to "evolution", as it has no
    // earlier kind to keep.
    if (ext.kind && known_kind(*ext.kind) && *ext.kind != track.kind) {
      track.kind = *ext.kind;
      changed = true;
    }
    if (changed) {
      track.touched = true;
      // Holds positions of extended tracks only. New ones show in the new_tracks count and their
      // own touched flag.
      applied.touched.insert(*index);
    }
  }
  for (auto& raw : output.new_tracks) {
    Track track;
    track.title = std::move(raw.title);
    track.kind = known_kind(raw.kind) ? raw.kind : "evolution";
    track.touched = true;
    for (auto& s : raw.steps) {
      auto [step, dropped] = validate::clean_step(std::move(s), known);
      applied.dropped_evidence += dropped;
      // Steps that repeat a label within the new track are merged too.
      if (step) append_step(track, std::move(*step));
    }
    // A track left without steps after cleaning is not added.
    if (track.steps.empty()) continue;
    // Adding at the end keeps the positions already recorded in `touched` valid.
    tracks.push_back(std::move(track));
    ++applied.new_tracks;
  }
  return applied;
}

support::Result<Derived> derive(inference::analyzer::StoryAnalyzer& analyzer, std::vector<Track>& tracks,
                                const std::vector<SourceIntent>& intents, const std::vector<SourceDecision>& decisions,
                                const KnownEvidence& known, const Progress& progress) {
  auto system = analyzer.get_prompt(kPrompt);
  // A missing prompt ends the run before any track is changed.
  if (!system.ok()) return system.error();
  const auto blocks = split_blocks(intents, decisions, kBlockSize);
  Derived derived;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto& block = blocks[b];
    // Reported before the block's call and counted from one, so the last report comes while the
    // final block is still to be done.
    if (progress) progress(static_cast<std::uint32_t>(b + 1), static_cast<std::uint32_t>(blocks.size()));
    spdlog::info("EVOLUTION/builder: block {}/{} ({} intents, {} decisions, catalog={})", b + 1, blocks.size(),
                 block.intents.size(), block.decisions.size(), tracks.size());
    // The prompt is written anew for each block so that its keys match the tracks as they are now.
    auto reply = analyzer.call_llm_public(*system, build_block_prompt(tracks, block.intents, block.decisions),
                                          kBlockTokens);
    // Changes from earlier blocks stay in `tracks` while their counts are lost, so a caller that
    // gets an error holds partly updated tracks.
    if (!reply.ok()) return reply.error();
    auto applied = apply_block(tracks, parse_block_output(*reply), known);
    derived.new_tracks += applied.new_tracks;
    derived.dropped_evidence += applied.dropped_evidence;
    // A track made in one block and extended in a later one is counted in new_tracks and also
    // listed here.
    derived.changed.insert(applied.touched.begin(), applied.touched.end());
  }
  return derived;
}

}  // namespace quorrel::services::evolution::tracks::builder
