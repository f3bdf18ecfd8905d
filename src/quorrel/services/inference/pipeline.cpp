// The full inference pipeline, its checkpoint files and the guard against two runs on one range.
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/inference/pipeline.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "quorrel/services/inference/history.hpp"
#include "quorrel/services/inference/story_passes.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/paths.hpp"

namespace quorrel::services::inference::pipeline {

namespace fs = std::filesystem;
using nlohmann::json;
using services::git::git2_repository::Git2Repository;
using services::inference::analyzer::StoryAnalyzer;
using services::inference::checkpoint::EvolutionCheckpoint;
using services::inference::checkpoint::ExtractCheckpoint;
using services::inference::checkpoint::InferenceCheckpoint;
using services::inference::checkpoint::Pass1Checkpoint;
using services::inference::history::CommitExtractor;
using services::inference::types::CommitData;
using services::inference::types::StoryGroup;

namespace {

// Built on first use, which C++ makes thread-safe. Any access to running_stems() must hold this
// lock; claim_stem, release_stem and stem_in_progress take it themselves, so none of them may be
// called with it already held.
std::mutex& stems_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& running_stems() {
  static std::set<std::string> s;
  return s;
}


// A failure is only logged, since by the time this runs the upload has succeeded and a leftover
// file must not turn that into an error. fs::remove returns false without an error code when the
// file has vanished in between, and that case stays silent.
void remove_if_exists(const fs::path& path, const char* failure) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  if (!fs::remove(path, ec) && ec) spdlog::warn("{}: {}", failure, ec.message());
}

// Old story, evolution and pass-1 files of finished or failed runs; files of runs still in
// progress stay.
void sweep_stale(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    const bool ckpt = entry.path().extension() == ".ckpt";
    const bool pass1 = name.ends_with(".pass1.json");
    if (!ckpt && !pass1) continue;
    // The stem is the text before the first dot: "1a2b.pass1.json" gives "1a2b". This works
    // because run_stem yields plain hex digits. A name such as "1a2b.extract.json" matches neither
    // suffix above and is left in place.
    const std::string stem = name.substr(0, name.find('.'));
    if (stem_in_progress(stem)) continue;
    std::error_code rm;
    if (!fs::remove(entry.path(), rm) && rm) {
      spdlog::debug("Failed to remove stale checkpoint {}: {}", entry.path().string(), rm.message());
    }
  }
}

}  // namespace

// The result names checkpoint files on disk, so a change to the hash or to the trailing byte would
// leave the files of unfinished runs unreachable under their old names.
std::uint64_t path_hash(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  return support::crypto::siphash13(bytes);
}

// Only the path and the selection enter the key: 50 commits of /r give "/r:count=50", a range
// gives "/r:range=A..B". Runs that differ only in max_stories or the other options therefore share
// one stem, one set of files and one claim.
std::string run_key(const RunRequest& request) {
  if (request.options.commit_range) return fmt::format("{}:range={}", request.repo_path, *request.options.commit_range);
  return fmt::format("{}:count={}", request.repo_path, request.options.commits);
}

std::string run_stem(const RunRequest& request) { return fmt::format("{:x}", path_hash(run_key(request))); }

fs::path inference_dir() { return support::paths::velk_base_dir() / "inference"; }

// The test and the claim are one insert under one lock, so of two simultaneous callers only one
// gets true. Whoever gets true has to call release_stem when the run ends, or the stem stays
// refused for as long as the process lives.
bool claim_stem(const std::string& stem) {
  std::lock_guard lock(stems_mutex());
  return running_stems().insert(stem).second;
}

void release_stem(const std::string& stem) {
  std::lock_guard lock(stems_mutex());
  running_stems().erase(stem);
}

// The answer holds only for the moment of the call, because the lock is released on return. To
// start a run, use claim_stem rather than testing here first.
bool stem_in_progress(const std::string& stem) {
  std::lock_guard lock(stems_mutex());
  return running_stems().count(stem) > 0;
}

// The stages run strictly in order: extraction, grouping (pass 1), analysis (pass 2), evolution,
// upload, clean-up, feature catalog. An error returned before the clean-up leaves the checkpoint
// files in place, so a later run with the same stem can pick up from them.
Result<void> run_full_pipeline(const RunRequest& request, const ApiPtr& api, const DecisionsPtr& decisions,
                               const ProgressSender& tx, bool advance_cursor, const FeatureBuild& build_features) {
  const auto& options = request.options;
  const bool range_mode = options.commit_range.has_value();
  const std::string stem = run_stem(request);
  const fs::path dir = inference_dir();
  if (auto made = support::fs::create_private_dir(dir); !made.ok()) return made.error();
  const fs::path extract_path = dir / (stem + ".extract.json");
  const fs::path pass1_path = dir / (stem + ".pass1.json");
  const fs::path base_path = dir / (stem + ".json");

  std::string head;
  // Failing to open the repository here does not end the run; head then stays empty. It serves
  // only as the validity key of the extract checkpoint and in a log line.
  if (auto repo = Git2Repository::open(request.repo_path); repo.ok()) {
    if (auto h = repo->get_current_commit(); h.ok()) head = *h;
  }

  // Extraction.
  std::vector<CommitData> commits;
  bool have_commits = false;
  // The extract and pass 1 checkpoints are checked against a head commit and a commit count, which
  // do not describe a range. Range runs therefore neither load nor save them, and resume only from
  // the story and evolution checkpoints.
  if (!range_mode) {
    if (auto cached = ExtractCheckpoint::load_if_valid(extract_path, head, options.commits)) {
      spdlog::info("Extractor: resumed {} commits from checkpoint (HEAD {})", cached->size(), head);
      send_progress(tx, "inference", "extracting", 0, 3,
                    fmt::format("Extractor resumed from checkpoint ({} commits)", cached->size()));
      commits = std::move(*cached);
      have_commits = true;
    }
  }
  if (!have_commits) {
    send_progress(tx, "inference", "extracting", 0, 3, "Extracting commit data...");
    CommitExtractor extractor(request.repo_path, options.context_issues);
    auto extracted = range_mode ? extractor.extract_range(*options.commit_range) : extractor.extract(options.commits);
    if (!extracted.ok()) return extracted.error();
    commits = std::move(*extracted);
    spdlog::info("Extracted {} commits", commits.size());
    // A missing forge tool costs only the extra context, so the commits already extracted are kept
    // and the user gets a warning. The forge is detected first so that the message can name it and
    // its tool.
    if (!extractor.check_forge_cli()) {
      extractor.detect_forge();
      const auto name = services::inference::history::forge_name(extractor.forge());
      const auto tool = services::inference::history::forge_tool(extractor.forge());
      send_progress(tx, "inference", "warning", 0, 3,
                    fmt::format("{} CLI ({}) not found or not authenticated — PR descriptions, review comments, and "
                                "issue discussions were skipped. Install and authenticate {} for richer results.",
                                name, tool, tool));
    }
    if (!range_mode) {
      if (auto st = ExtractCheckpoint::save(extract_path, head, options.commits, commits); !st.ok()) {
        spdlog::warn("Failed to save extract checkpoint: {}", st.error().message());
      }
    }
  }
  // Returning here saves the prompt and credential requests when there is nothing to do, and the
  // code below relies on it: it reads commits.front(), which needs at least one commit.
  if (commits.empty()) {
    send_progress(tx, "inference", "complete", 3, 3, "No commits found");
    return {};
  }

  // Model client.
  const std::string newest = commits.front().sha;
  send_progress(tx, "inference", "extracting", 1, 3, "Fetching prompts from API...");
  auto prompts = api->fetch_prompts();
  if (!prompts.ok()) return prompts.error();
  auto credentials = api->resolve_llm_credentials(false, "inference");
  if (!credentials.ok()) return credentials.error();
  // One stop check serves the analyzer, the evolution and the test just before the upload, so all
  // three compare against the same sign-in.
  const StopReason stop = stop_when_signed_out(api);
  InferenceCheckpoint story_checkpoint(base_path);
  // The limiter adds its waiting seconds to this shared value while the analyzer works, and the
  // summary log after pass 2 reads the total.
  auto waited = std::make_shared<double>(0.0);
  StoryAnalyzer analyzer = StoryAnalyzer::from_credentials(*credentials, *prompts, counting_limiter(waited));
  analyzer.split_commits = options.allow_commit_splitting;
  analyzer.stop_reason = stop;

  // Pass 1.
  std::vector<StoryGroup> groups;
  // Stays 0 when the groups come from a checkpoint. That is correct because a grouping with
  // dropped batches is never saved.
  std::size_t dropped = 0;
  bool have_groups = false;
  if (!range_mode) {
    if (auto cached = Pass1Checkpoint::load_if_valid(pass1_path, newest, options.commits)) {
      spdlog::info("Pass 1: resumed {} story groups from checkpoint (HEAD {})", cached->size(), newest);
      send_progress(tx, "inference", "grouping", 1, 1,
                    fmt::format("Pass 1 resumed from checkpoint ({} groups)", cached->size()));
      groups = std::move(*cached);
      have_groups = true;
    }
  }
  if (!have_groups) {
    send_progress(tx, "inference", "grouping", 0, 1, "Grouping commits into stories (Pass 1)...");
    auto pass1 = services::inference::analyzer::pass1_group(analyzer, commits);
    if (!pass1.ok()) return pass1.error();
    groups = std::move(pass1->groups);
    dropped = pass1->dropped_batches;
    spdlog::info("Pass 1: {} story groups ({} batches dropped)", groups.size(), dropped);
    if (dropped > 0) {
      spdlog::warn("Pass 1: {} batch(es) dropped due to LLM parse failure — those commits will not produce stories "
                   "this run",
                   dropped);
      send_progress(tx, "inference", "warning", 0, 3,
                    fmt::format("Pass 1 dropped {} batch(es) — some commits won't produce stories this run.", dropped));
    }
    // A partial grouping must not be stored: a resumed run would load it with dropped at 0 and
    // could move the cursor past commits that never reached a story.
    if (!range_mode && dropped == 0) {
      if (auto st = Pass1Checkpoint::save(pass1_path, newest, options.commits, groups); !st.ok()) {
        spdlog::warn("Failed to save Pass 1 checkpoint: {}", st.error().message());
      }
    }
  }

  // Story limit and resumption.
  spdlog::debug("Pass 1 summary: {} groups, dropped_batches={}", groups.size(), dropped);
  // A max_stories of 0 means no limit. With max_stories 10, 4 groups give a limit of 4 and 25
  // groups give 10. This value only feeds the progress records; the loop below applies max_stories
  // itself.
  const std::size_t limit = options.max_stories == 0 ? groups.size()
                                                     : std::min<std::size_t>(options.max_stories, groups.size());
  services::inference::checkpoint::LoadedStories loaded;
  // An unreadable checkpoint is tolerated here, as nothing has been counted as resumed yet and the
  // groups can simply be analysed again. The second load after pass 2 is strict.
  if (auto l = story_checkpoint.load(); l.ok()) {
    loaded = std::move(*l);
  } else {
    spdlog::warn("Failed to load checkpoint, starting fresh: {}", l.error().message());
  }
  const std::size_t resumed = loaded.stories.size();
  if (resumed > 0) {
    spdlog::info("Resumed from checkpoint: {} stories already completed", resumed);
    send_progress(tx, "inference", "analyzing", u32(resumed), u32(limit),
                  fmt::format("Resumed from checkpoint: {}/{} stories already done", resumed, limit));
  }

  // Pass 2.
  std::vector<Story> analysed;
  for (std::size_t p = 0; p < groups.size(); ++p) {
    // The limit applies to the position in groups, not to the number analysed in this run. With
    // max_stories 3 and groups 0 and 1 already stored, only group 2 is analysed.
    if (options.max_stories != 0 && p >= options.max_stories) break;
    const auto& group = groups[p];
    if (InferenceCheckpoint::is_done(loaded, group.commits)) continue;
    // Stored stories count as done too: 2 resumed and 1 analysed with a limit of 5 report step 3
    // and the text "story 4/5". Both numbers are capped at the limit because the checkpoint may
    // hold more stories than this run's limit.
    const std::size_t done = resumed + analysed.size();
    send_progress(tx, "inference", "analyzing", u32(std::min(done, limit)), u32(limit),
                  fmt::format("Analyzing story {}/{}: {}", std::min(done + 1, limit), limit, group.title));
    auto story = services::inference::analyzer::pass2_analyze(analyzer, commits, group);
    if (!story.ok()) return story.error();
    // Each story is stored as soon as it is finished, so that when a later group fails and ends
    // the run, the model calls already made need not be repeated.
    if (auto st = story_checkpoint.append(group.commits, services::inference::types::story_to_json(*story)); !st.ok()) {
      spdlog::warn("Failed to save checkpoint for story '{}': {}", group.title, st.error().message());
    }
    analysed.push_back(std::move(*story));
  }

  std::vector<Story> stories;
  // With nothing resumed, the stories in memory are the full list; otherwise the checkpoint holds
  // both the earlier and the new ones. The list is copied, not moved, because analysed.empty() is
  // tested again before the evolution.
  if (resumed == 0) {
    stories = analysed;
  } else {
    // A list without the stored stories must never be uploaded (the checkpoint is removed
    // after the upload): an unreadable checkpoint ends the run and keeps the files.
    auto again = story_checkpoint.load();
    if (!again.ok()) return again.error();
    for (const auto& value : again->stories) {
      if (auto s = services::inference::types::story_from_json(value); s.ok()) stories.push_back(std::move(*s));
    }
  }
  std::size_t decision_total = 0, lesson_total = 0;
  for (const auto& s : stories) {
    decision_total += s.decisions.size();
    lesson_total += s.lessons.size();
  }
  spdlog::info("Pass 2 complete: {} stories, {} decisions, {} lessons (wait: {:.0f}s)", stories.size(), decision_total,
               lesson_total, *waited);
  send_progress(tx, "inference", "complete", u32(limit), u32(limit),
                fmt::format("Inference complete: {} stories, {} decisions, {} lessons. Starting evolution...",
                            stories.size(), decision_total, lesson_total));

  // Evolution.
  std::vector<json> values;
  for (const auto& s : stories) values.push_back(services::inference::types::story_to_json(s));
  EvolutionCheckpoint evolve_checkpoint(base_path);
  // New stories make a saved evolution result outdated, so it is removed before the evolution can
  // pick it up. If every story came from the checkpoint, the file stays and an interrupted
  // evolution can continue.
  if (!analysed.empty()) {
    std::error_code ec;
    // The removal itself happens inside this condition; the body runs only when it failed with an
    // error.
    if (fs::exists(evolve_checkpoint.path(), ec) && !fs::remove(evolve_checkpoint.path(), ec) && ec) {
      spdlog::warn("Failed to invalidate stale evolve checkpoint: {}", ec.message());
    }
  }
  auto evolved = run_evolution_pipeline_inner(values, credentials->model, credentials->api_key, credentials->provider,
                                              *prompts, evolve_checkpoint, tx, stop);
  if (!evolved.ok()) return evolved.error();

  // Curated stories.
  send_progress(tx, "evolution", "persisting", 0, 1, "Persisting curated stories...");
  // Curated entries that cannot be read back as stories drop out, which shifts the positions of
  // those after them. The edges have to be remapped with the surviving indexes before they are
  // uploaded with the shortened list.
  auto [curated, surviving] = deserialize_curated(evolved->curated);
  auto edges = remap_edges_to_surviving(evolved->edges, surviving);
  spdlog::info("Deserialized {}/{} curated stories for persistence ({} edges to persist)", curated.size(),
               evolved->curated.size(), edges.size());

  // Resume cursor.
  std::optional<std::string> cursor;
  // The cursor stays empty unless a branch proves that it may move, and the order matters: a
  // held-back run and dropped batches both win over the range and count cases. With 2 batches
  // dropped, even a plain count run uploads its stories without a new cursor.
  if (!advance_cursor) {
    spdlog::info("Holding back resume cursor: forced run off the default branch — repo.lastInferredSha will NOT advance");
  } else if (dropped > 0) {
    spdlog::warn("Holding back resume cursor: {} Pass 1 batch(es) dropped — repo.lastInferredSha will NOT advance",
                 dropped);
    send_progress(tx, "inference", "warning", 0, 3,
                  fmt::format("Resume cursor held back: {} Pass 1 batch(es) were dropped. Re-run infer_history to "
                              "retry the lost commits.",
                              dropped));
  } else if (range_mode) {
    // A range may start beyond the current cursor, and advancing would then skip the commits in
    // between. An empty result leaves the cursor where it is.
    cursor = compute_range_cursor_advance(request.repo_path, *options.commit_range, *api);
    if (cursor) {
      spdlog::info("Range mode: cursor will advance to {} after persist", *cursor);
    } else {
      spdlog::info("Range mode: cursor held back (gap-aware check did not pass or no existing cursor)");
      send_progress(tx, "inference", "info", 0, 3,
                    "Range run completed; resume cursor held back — range did not cleanly extend past the current "
                    "cursor.");
    }
  } else {
    // A count run takes the first extracted commit as the newest, so this depends on the extractor
    // returning commits newest first.
    cursor = newest;
  }

  // Upload: never under another sign-in than the one the stories were made for.
  if (auto why = stop()) return support::Error(*why);
  auto persisted = persist_stories(request.repo_path, curated, edges, cursor, api, decisions);
  // A failed upload is reported through the log and the progress channel, while the function still
  // returns success. It leaves before the clean-up, so a retry finds the finished stories.
  if (!persisted.ok()) {
    spdlog::error("Failed to persist stories: {}", persisted.error().message());
    spdlog::warn("Checkpoint preserved for retry at: {}", base_path.string());
    send_progress(tx, "evolution", "error", 0, 0, fmt::format("Persist failed: {}", persisted.error().message()));
    return {};
  }
  spdlog::info("Persisted: {} new, {} skipped, {} decisions", persisted->created, persisted->skipped,
               persisted->decisions);

  // Clean-up.
  remove_if_exists(story_checkpoint.path(), "Failed to clean up checkpoint file");
  // These files may go only after a successful upload, because until then they are what a retry
  // resumes from. The sweep comes last and deals with leftovers of other stems.
  remove_if_exists(pass1_path, "Failed to clean up Pass 1 checkpoint file");
  remove_if_exists(extract_path, "Failed to clean up extract checkpoint file");
  remove_if_exists(evolve_checkpoint.path(), "Failed to clean up evolve checkpoint file");
  sweep_stale(dir);

  send_progress(tx, "inference", "complete", 1, 1,
                fmt::format("Complete: {} new intents, {} skipped, {} decisions", persisted->created,
                            persisted->skipped, persisted->decisions));

  // Feature catalog.
  const char* flag = std::getenv("VELK_FEATURE_EXTRACTION");
  // Only the presence of the variable counts: any value, even "0", turns the step on. The stories
  // are already uploaded at this point, so every failure below is logged and the run still
  // succeeds.
  if (flag == nullptr) return {};
  std::optional<std::string> origin;
  if (auto repo = Git2Repository::open(request.repo_path); repo.ok()) {
    if (auto remote = repo->get_remotes()) origin = services::intents::intent_types::normalize_origin(*remote);
  }
  if (!origin) {
    spdlog::warn("Post-infer feature extraction skipped: could not resolve git remote for {}", request.repo_path);
    return {};
  }
  // One entry of level "feature" is enough to ask for an update instead of a first build. If the
  // list cannot be fetched, this stays false.
  bool exists = false;
  if (auto features = api->list_features(*origin); features.ok()) {
    for (const auto& f : *features) {
      if (f.is_object() && f.contains("level") && f["level"] == "feature") exists = true;
    }
  }
  send_progress(tx, "features", "extracting", 0, 1, "Extracting features from catalog...");
  // Calling an empty std::function would throw, so a missing builder is turned into an error
  // result and takes the same warning path as a failed build.
  auto built = build_features ? build_features(*origin, api, exists)
                     : Result<std::size_t>(support::make_error("the feature catalog is not available"));
  if (!built.ok()) {
    spdlog::warn("Post-infer feature extraction failed (non-fatal): {}", built.error().message());
    return {};
  }
  send_progress(tx, "features", "complete", 1, 1, fmt::format("Features: {} in catalog", *built));
  return {};
}

}  // namespace quorrel::services::inference::pipeline
