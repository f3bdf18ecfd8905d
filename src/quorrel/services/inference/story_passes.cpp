// The two model passes of history inference: commit grouping and story analysis.
#include "quorrel/services/inference/story_passes.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/json.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"

namespace quorrel::services::inference::analyzer {

using nlohmann::json;
using types::CommitData;
using types::StoryGroup;

// The extern declaration in the header gives this constant external linkage; without it a const at
// namespace scope would be private to this file. The text joins the Pass 1 system prompt only when
// split_commits is set.
const char* const kCommitSplittingNote =
    "COMMIT SPLITTING: Some commits in this repository contain multiple unrelated changes bundled together. "
    "When you detect a commit that clearly touches multiple independent concerns (e.g., an auth fix + a UI "
    "change + a migration), split it into separate stories. The same commit SHA may appear in multiple stories "
    "when the changes are genuinely unrelated. Only split when the changes are clearly independent \xE2\x80\x94 do "
    "not over-split commits where the changes are related parts of a single logical task.";

namespace {

// A fmt pattern: doubled braces come out as single ones, and the two plain pairs take the commit
// count and the JSON list. The keys shown to the model must stay those of the StoryGroup spec, or
// its answer can no longer be read.
constexpr const char* kPass1Template = R"(Group these {} commits into development stories:

{}

Output format:
[
  {{
    "title": "Short descriptive title",
    "summary": "1-2 sentence description of what this story accomplished",
    "templateType": "feature|refactor|exploration",
    "value_hint": "high|low|none",
    "commits": ["sha1", "sha2"]
  }}
])";

// The eight placeholders are filled strictly by position: title, summary, low note, commits,
// issues, title again, template type, lessons. Those for the note, the issues and the lessons sit
// at a line's end, so their texts bring their own leading newline and an empty one leaves no gap.
constexpr const char* kPass2Template = R"(Analyze this development story and extract structured knowledge.

Story: {}
Summary: {}{}

Commits:
{}{}

Output format:
{{
  "intent": {{
    "title": "{}",
    "description": "2-3 sentence description of what was accomplished and why",
    "templateType": "{}"
  }},
  "decisions": [
    {{
      "type": "fork|abandoned|discovery|constraint|tradeoff|dependency",
      "summary": "< 100 chars",
      "rationale": "Why this decision was made",
      "context": "What we were trying to accomplish",
      "alternatives": ["other option 1", "other option 2"],
      "relatedFiles": ["path/to/file.ts"]
    }}
  ],{}
}})";

constexpr const char* kLowNote =
    "\nValue hint: LOW \xE2\x80\x94 This story was flagged as routine work during initial grouping.\n"
    "Only record a decision if it is genuinely surprising or non-obvious. Most \"low\" stories should produce 0 "
    "decisions.";

constexpr const char* kLessonsWithReverts =
    "\n- \"lessons\": Array of lessons learned (ONLY if commits show reverts or repeated fixes):\n"
    "    [{\"title\": \"...\", \"patterns\": [\"keyword1\", \"keyword2\"], \"symptom\": \"What goes wrong\", "
    "\"solution\": \"Correct approach\", \"context\": \"Why this happens\", \"files\": [\"glob/patterns\"], "
    "\"language\": \"rust|typescript|...\"}]";

constexpr const char* kLessonsEmpty =
    "\n- \"lessons\": [] (empty \xE2\x80\x94 only populate if there are reverts or repeated bug fixes)";

using support::json::text_member_or;

// Reads leniently: a missing key, a null or a value that is no array gives an empty list, and
// elements that are not strings are passed over. For example ["a", 3, "b"] gives "a" and "b".
std::vector<std::string> string_list(const json& object, const char* key) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// Keeps each commit small because up to kPass1BatchSize of them share one request. Pass 2 sends
// the full body, the whole file list and the diff instead.
json pass1_commit_entry(const CommitData& c) {
  json entry = json::object();
  // The model names commits by the value given here, and pass2_user_message looks them up by
  // short_sha. Sending the full SHA would make those lookups fail.
  entry["sha"] = c.short_sha;
  // Ten characters keep the day of an ISO date: "2024-05-17T09:30:00Z" becomes "2024-05-17".
  entry["date"] = c.date.size() > 10 ? support::text::truncate_chars(c.date, 10) : c.date;
  entry["author"] = c.author_name;
  entry["subject"] = c.subject;
  entry["body"] = std::string(support::text::truncate_bytes(c.body, 500));
  json files = json::array();
  // Paths after the twentieth are left out without a marker, so the model cannot tell a cut list
  // from a complete one.
  for (std::size_t i = 0; i < c.files_changed.size() && i < 20; ++i) files.push_back(c.files_changed[i].path);
  entry["files"] = std::move(files);
  entry["is_revert"] = c.is_revert;
  if (c.pr_number) entry["pr"] = *c.pr_number;
  return entry;
}

// A batch holds indices into commits, so it must come from batching this very vector; with another
// one, the indices would pick wrong commits or run past the end.
std::string pass1_user_message(const std::vector<CommitData>& commits, const grouping::Batch& batch) {
  json list = json::array();
  for (auto i : batch) list.push_back(pass1_commit_entry(commits[i]));
  return fmt::format(kPass1Template, batch.size(), list.dump(2));
}

// Two kinds of failure are kept apart. A missing prompt or a failed call is an error and ends the
// whole pass, while an answer that cannot be parsed only marks this batch as dropped.
Result<BatchResult> pass1_group_batch(StoryAnalyzer& analyzer, const std::vector<CommitData>& commits,
                                      const grouping::Batch& batch) {
  const std::string user = pass1_user_message(commits, batch);
  auto prompt = analyzer.get_prompt("infer-pass1");
  if (!prompt.ok()) return prompt.error();
  std::string system = *prompt;
  if (analyzer.split_commits) system += std::string("\n\n") + kCommitSplittingNote;
  auto reply = analyzer.call_llm_public(system, user, kPassMaxTokens);
  if (!reply.ok()) return reply.error();
  BatchResult out;
  auto groups = parse_json_response<std::vector<StoryGroup>>(*reply);
  if (!groups) {
    spdlog::warn(
        "Pass 1 batch dropped: failed to parse LLM response for {} commits — those commits will not produce "
        "stories this run",
        batch.size());
    // The groups stay empty here, so the caller can append them without a special case and needs
    // the flag only for its count.
    out.dropped = true;
    return out;
  }
  out.groups = std::move(*groups);
  return out;
}

// Each batch is grouped by itself and nothing is merged afterwards, so work whose commits fall
// into two batches ends up as separate stories. An error in a later batch also discards the groups
// gathered before it. With no batches the result is empty.
Result<Pass1Result> pass1_group(StoryAnalyzer& analyzer, const std::vector<CommitData>& commits) {
  auto batches = grouping::batch_commits(commits, kPass1BatchSize);
  Pass1Result out;
  if (batches.size() == 1) {
    auto r = pass1_group_batch(analyzer, commits, batches[0]);
    if (!r.ok()) return r.error();
    out.groups = std::move(r->groups);
    out.dropped_batches = r->dropped ? 1 : 0;
    return out;
  }
  if (batches.size() > 1) {
    spdlog::info("Splitting {} commits into {} batches for Pass 1", commits.size(), batches.size());
  }
  for (std::size_t b = 0; b < batches.size(); ++b) {
    spdlog::info("  Pass 1 batch {}/{} ({} commits)", b + 1, batches.size(), batches[b].size());
    auto r = pass1_group_batch(analyzer, commits, batches[b]);
    if (!r.ok()) return r.error();
    if (r->dropped) ++out.dropped_batches;
    for (auto& g : r->groups) out.groups.push_back(std::move(g));
  }
  return out;
}

std::string pass2_user_message(const std::vector<CommitData>& commits, const StoryGroup& group) {
  std::unordered_map<std::string, const CommitData*> by_sha;
  // The map points into commits, which outlives it. If two commits share a short SHA, the later
  // one replaces the earlier.
  for (const auto& c : commits) by_sha[c.short_sha] = &c;
  json entries = json::array();
  // An ordered map, so issues are listed by rising number whatever order the commits bring them
  // in. Commits citing 12, then 7 and 12 again, give 7 and 12, once each.
  std::map<std::uint32_t, json> issues;
  bool has_revert = false;
  for (const auto& ref : group.commits) {
    auto it = by_sha.find(ref);
    // The references come from a model, so one that matches no commit exactly is skipped instead
    // of failing the story.
    if (it == by_sha.end()) continue;
    const CommitData& c = *it->second;
    // A single revert in the group is enough to make the prompt ask for lessons.
    if (c.is_revert) has_revert = true;
    json entry = json::object();
    entry["sha"] = c.short_sha;
    entry["subject"] = c.subject;
    entry["body"] = c.body;
    json files = json::array();
    for (const auto& f : c.files_changed) files.push_back({{"path", f.path}, {"ins", f.insertions}, {"del", f.deletions}});
    entry["files"] = std::move(files);
    entry["is_revert"] = c.is_revert;
    if (c.pr_body) entry["pr_description"] = *c.pr_body;
    if (!c.pr_comments.empty()) entry["reviewer_comments"] = c.pr_comments;
    // The key differs for a revert so that the model reads the change as something undone and not
    // as new work.
    if (c.diff) entry[c.is_revert ? "revert_diff" : "diff"] = *c.diff;
    entries.push_back(std::move(entry));
    for (const auto& issue : c.issue_discussions) {
      if (issues.count(issue.number)) continue;
      issues[issue.number] = json{{"number", issue.number},         {"title", issue.title},
                                  {"state", issue.state},           {"labels", issue.labels},
                                  {"body", issue.body},             {"key_comments", issue.decision_comments},
                                  {"participants", issue.participants}};
    }
  }
  const std::string hint = support::text::to_lower_ascii(group.value_hint);
  // "high" adds no note, and pass2_analyze lets no other hints through to this point, so only
  // "low" needs a text.
  const std::string note = hint == "low" ? kLowNote : "";
  std::string issues_section;
  if (!issues.empty()) {
    json list = json::array();
    for (auto& [n, v] : issues) list.push_back(v);
    issues_section = "\n\nRelated GitHub Issues with Decision-Level Discussions:\n" + list.dump(2) +
                     "\n\nNote: These issues contain substantive architectural discussions. Use them to understand "
                     "the reasoning behind decisions.";
  }
  return fmt::format(kPass2Template, group.title, group.summary, note, entries.dump(2), issues_section, group.title,
                     group.template_type, has_revert ? kLessonsWithReverts : kLessonsEmpty);
}

// Texts missing from the answer fall back to those of the group. The commit list is taken from the
// group alone, so the model cannot move commits between stories in this pass.
types::Story story_from_answer(const json& answer, const StoryGroup& group) {
  types::Story story;
  json intent = json::object();
  if (answer.is_object() && answer.contains("intent")) intent = answer["intent"];
  story.title = text_member_or(intent, "title", group.title);
  story.summary = text_member_or(intent, "description", group.summary);
  story.template_type = text_member_or(intent, "templateType", group.template_type);
  story.commit_shas = group.commits;
  if (answer.is_object() && answer.contains("decisions") && answer["decisions"].is_array()) {
    for (const auto& element : answer["decisions"]) {
      types::InferredDecision d;
      d.summary = support::text::trimmed(text_member_or(element, "summary", ""));
      // A decision without a summary is worthless to a reader, so one such as "  " is dropped
      // after trimming. The other fields merely get defaults, with "discovery" as the type.
      if (d.summary.empty()) continue;
      d.type = text_member_or(element, "type", "discovery");
      d.rationale = text_member_or(element, "rationale", "");
      d.context = text_member_or(element, "context", "");
      d.alternatives = string_list(element, "alternatives");
      d.related_files = string_list(element, "relatedFiles");
      story.decisions.push_back(std::move(d));
    }
  }
  return story;
}

Result<types::Story> pass2_analyze(StoryAnalyzer& analyzer, const std::vector<CommitData>& commits,
                                   const StoryGroup& group) {
  const std::string hint = support::text::to_lower_ascii(group.value_hint);
  // Anything but "high" or "low", in any letter case, counts as "none", including an empty or
  // unknown hint. The story then goes on with the group's own texts and no decisions, and costs no
  // model call.
  if (hint != "high" && hint != "low") {
    spdlog::info("  Skipping Pass 2 (value_hint=none): {}", group.title);
    types::Story story;
    story.title = group.title;
    story.summary = group.summary;
    story.template_type = group.template_type;
    story.commit_shas = group.commits;
    return story;
  }
  const std::string user = pass2_user_message(commits, group);
  auto prompt = analyzer.get_prompt("infer-pass2");
  if (!prompt.ok()) return prompt.error();
  auto reply = analyzer.call_llm_public(*prompt, user, kPassMaxTokens);
  if (!reply.ok()) return reply.error();
  // An answer that cannot be read is an error, never a story without decisions: such a story
  // would be kept and uploaded, and a resumed run would not ask again.
  auto answer = parse_json_response<json>(*reply);
  // Valid JSON of another kind, such as a list, is refused too. story_from_answer would accept it
  // and return a story made of fallbacks, which is just what must not happen.
  if (!answer || !answer->is_object()) {
    spdlog::warn("  Pass 2: unreadable model answer for story: {}", group.title);
    return support::make_error("Pass 2: the model's answer for the story \"{}\" could not be read", group.title);
  }
  return story_from_answer(*answer, group);
}

}  // namespace quorrel::services::inference::analyzer
