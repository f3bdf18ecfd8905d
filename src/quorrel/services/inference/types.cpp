// Inference records to and from JSON, "#N" references and the run request reader.
#include "quorrel/services/inference/types.hpp"

#include <algorithm>

#include "support/json.hpp"
#include "support/number.hpp"
#include "support/text.hpp"

namespace quorrel::services::inference::types {

namespace record = support::record;
using nlohmann::json;
using nlohmann::ordered_json;

// The dots count towards the limit: 14 bytes with a limit of 10 keep at most 7 and end in "...".
// The test on the limit stops the unsigned subtraction from wrapping to a huge value when the
// limit is below 3.
std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(support::text::truncate_bytes(text, limit >= 3 ? limit - 3 : 0)) + "...";
}

// Returns numbers in text order with repeats kept: "Fix #12, see #7 and #12" gives 12, 7, 12. What
// stands before the '#' does not matter, so "abc#5" counts as well.
std::vector<std::uint32_t> hash_numbers(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '#') continue;
    std::size_t j = i + 1;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // A '#' without digits is passed over by itself, so in "##5" the second one still yields 5.
    if (j == i + 1) continue;
    // A number past 32 bits is no reference.
    const auto value = support::number::parse_unsigned<std::uint32_t>(text.substr(i + 1, j - i - 1));
    // 4294967295 is the largest number kept; "#4294967296" parses to nothing and is left out while
    // the scan goes on.
    if (value) out.push_back(*value);
    // Stops on the last digit because the loop adds one. The next character looked at is the one
    // right after the number, so "#1#2" gives both.
    i = j - 1;
  }
  return out;
}

// This is the first number that fits, not the first '#': "#99999999999 #8" gives 8.
std::optional<std::uint32_t> first_hash_number(std::string_view text) {
  auto all = hash_numbers(text);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Each spec here is a static built on first use and pairs members with JSON keys. The keys are the
// stored format, so a member can be renamed freely but a changed key makes earlier data
// unreadable.
const record::Spec& FileChange::record_spec() {
  using R = FileChange;
  static const record::Spec spec{"FileChange",
                                 {record::field<&R::path>("path"), record::field<&R::insertions>("insertions"),
                                  record::field<&R::deletions>("deletions"), record::field<&R::status>("status")}};
  return spec;
}

// These are the names used in stored records. pass2_user_message builds its own object for the
// model and calls the comments "key_comments" there, so changing one does not change the other.
const record::Spec& IssueDiscussion::record_spec() {
  using R = IssueDiscussion;
  static const record::Spec spec{
      "IssueDiscussion",
      {record::field<&R::number>("number"), record::field<&R::title>("title"), record::field<&R::state>("state"),
       record::field<&R::labels>("labels"), record::field<&R::body>("body"),
       record::field<&R::decision_comments>("decision_comments"),
       record::field<&R::participants>("participants", record::usize)}};
  return spec;
}

// This spec serves reading, while to_json below writes the same keys by hand; a new field has to
// be added in both. The two lists marked defaulted are those that to_json omits when empty.
const record::Spec& CommitData::record_spec() {
  using R = CommitData;
  static const record::Spec spec{"CommitData",
                                 {record::field<&R::sha>("sha"), record::field<&R::short_sha>("short_sha"),
                                  record::field<&R::author_name>("author_name"), record::field<&R::date>("date"),
                                  record::field<&R::subject>("subject"), record::field<&R::body>("body"),
                                  record::field<&R::files_changed>("files_changed"),
                                  record::field<&R::is_revert>("is_revert"),
                                  record::field<&R::pr_number>("pr_number"), record::field<&R::pr_body>("pr_body"),
                                  record::field<&R::pr_comments>("pr_comments", record::defaulted),
                                  record::field<&R::diff>("diff"),
                                  record::field<&R::issue_discussions>("issue_discussions", record::defaulted)}};
  return spec;
}

// Searches the subject, the body and the pull request's body, but not its comments. Subject "Fix
// #12 (#7)" with body "Closes #12" gives 7 and 12.
std::vector<std::uint32_t> CommitData::referenced_issues() const {
  std::vector<std::uint32_t> out = hash_numbers(subject);
  for (auto n : hash_numbers(body)) out.push_back(n);
  if (pr_body) {
    for (auto n : hash_numbers(*pr_body)) out.push_back(n);
  }
  // std::unique removes only neighbouring repeats, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Uses ordered_json so that keys come out in the order they are set here; plain json would sort
// them by name.
ordered_json to_json(const CommitData& c) {
  ordered_json out = ordered_json::object();
  out["sha"] = c.sha;
  out["short_sha"] = c.short_sha;
  out["author_name"] = c.author_name;
  out["date"] = c.date;
  out["subject"] = c.subject;
  out["body"] = c.body;
  ordered_json files = ordered_json::array();
  for (const auto& f : c.files_changed) files.push_back(record::write(f));
  out["files_changed"] = std::move(files);
  out["is_revert"] = c.is_revert;
  // The optional fields are tested for presence and not for content, so an empty pull request body
  // is still written as "". The two lists below are tested for emptiness instead.
  if (c.pr_number) out["pr_number"] = *c.pr_number;
  if (c.pr_body) out["pr_body"] = *c.pr_body;
  if (!c.pr_comments.empty()) out["pr_comments"] = c.pr_comments;
  if (c.diff) out["diff"] = *c.diff;
  if (!c.issue_discussions.empty()) {
    ordered_json issues = ordered_json::array();
    for (const auto& i : c.issue_discussions) issues.push_back(record::write(i));
    out["issue_discussions"] = std::move(issues);
  }
  return out;
}

ordered_json to_json(const std::vector<CommitData>& commits) {
  ordered_json out = ordered_json::array();
  for (const auto& c : commits) out.push_back(to_json(c));
  return out;
}

Result<CommitData> commit_from_json(const json& value) { return record::read<CommitData>(value); }

// Also describes what the model returns in Pass 1, so its keys must agree with the ones in that
// prompt. Only value_hint may be missing from a group.
const record::Spec& StoryGroup::record_spec() {
  using R = StoryGroup;
  static const record::Spec spec{"StoryGroup",
                                 {record::field<&R::title>("title"), record::field<&R::summary>("summary"),
                                  record::field<&R::template_type>("templateType"),
                                  record::field<&R::value_hint>("value_hint", record::defaulted),
                                  record::field<&R::commits>("commits")}};
  return spec;
}

// The type, summary and rationale must be present when a stored decision is read. Model answers do
// not go through this spec in Pass 2: story_from_answer picks the fields one by one and fills in
// gaps.
const record::Spec& InferredDecision::record_spec() {
  using R = InferredDecision;
  static const record::Spec spec{"InferredDecision",
                                 {record::field<&R::type>("type"), record::field<&R::summary>("summary"),
                                  record::field<&R::rationale>("rationale"),
                                  record::field<&R::context>("context", record::defaulted),
                                  record::field<&R::alternatives>("alternatives", record::defaulted),
                                  record::field<&R::related_files>("relatedFiles", record::defaulted)}};
  return spec;
}

// The required keys are those lesson_to_json writes in every case; the defaulted ones are those it
// leaves out when empty. Making another field required means writing it even when it is empty.
const record::Spec& InferredLesson::record_spec() {
  using R = InferredLesson;
  static const record::Spec spec{"InferredLesson",
                                 {record::field<&R::title>("title"),
                                  record::field<&R::patterns>("patterns", record::defaulted),
                                  record::field<&R::symptom>("symptom"), record::field<&R::solution>("solution"),
                                  record::field<&R::context>("context", record::defaulted),
                                  record::field<&R::files>("files", record::defaulted),
                                  record::field<&R::language>("language", record::defaulted)}};
  return spec;
}

// "commitShas" is required under exactly this name; story_from_json handles input that says
// "commits" instead.
const record::Spec& Story::record_spec() {
  using R = Story;
  static const record::Spec spec{"Story",
                                 {record::field<&R::title>("title"), record::field<&R::summary>("summary"),
                                  record::field<&R::template_type>("templateType"),
                                  record::field<&R::commit_shas>("commitShas"),
                                  record::field<&R::decisions>("decisions", record::defaulted),
                                  record::field<&R::lessons>("lessons", record::defaulted)}};
  return spec;
}

ordered_json to_json(const StoryGroup& group) { return record::write(group); }

ordered_json to_json(const std::vector<StoryGroup>& groups) {
  ordered_json out = ordered_json::array();
  for (const auto& g : groups) out.push_back(to_json(g));
  return out;
}

// The list is handed out only after the read has succeeded, so a caller never gets part of it
// along with an error.
Result<std::vector<StoryGroup>> read_groups(const json& value) {
  std::vector<StoryGroup> out;
  VELK_TRY(record::read_value(value, out));
  return out;
}

// Text that is not strict JSON fails before any group is looked at, so an error can stem from the
// syntax or from the shape of the records.
Result<std::vector<StoryGroup>> read_groups_text(std::string_view text) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed.ok()) return parsed.error();
  return read_groups(*parsed);
}

namespace {

// The type, summary and rationale are written even when empty because the InferredDecision spec
// requires them. The rest is left out when empty and comes back as its default.
json decision_to_json(const InferredDecision& d) {
  json out = json::object();
  out["type"] = d.type;
  out["summary"] = d.summary;
  out["rationale"] = d.rationale;
  if (!d.context.empty()) out["context"] = d.context;
  if (!d.alternatives.empty()) out["alternatives"] = d.alternatives;
  if (!d.related_files.empty()) out["relatedFiles"] = d.related_files;
  return out;
}

json lesson_to_json(const InferredLesson& l) {
  json out = json::object();
  out["title"] = l.title;
  if (!l.patterns.empty()) out["patterns"] = l.patterns;
  out["symptom"] = l.symptom;
  out["solution"] = l.solution;
  if (!l.context.empty()) out["context"] = l.context;
  if (!l.files.empty()) out["files"] = l.files;
  if (!l.language.empty()) out["language"] = l.language;
  return out;
}

}  // namespace

json story_to_json(const Story& story) {
  json out = json::object();
  out["title"] = story.title;
  out["summary"] = story.summary;
  out["templateType"] = story.template_type;
  // Written even as an empty list, since a story without this key would not read back. Decisions
  // and lessons are defaulted in the spec and can be omitted.
  out["commitShas"] = story.commit_shas;
  if (!story.decisions.empty()) {
    json list = json::array();
    for (const auto& d : story.decisions) list.push_back(decision_to_json(d));
    out["decisions"] = std::move(list);
  }
  if (!story.lessons.empty()) {
    json list = json::array();
    for (const auto& l : story.lessons) list.push_back(lesson_to_json(l));
    out["lessons"] = std::move(list);
  }
  return out;
}

// Accepts the commit list under "commits" too: {"title": "T", "commits": ["a1"]} is read as if it
// said "commitShas": ["a1"]. If both keys are there, "commitShas" is used and nothing is renamed.
// The change is made on a copy, so the caller's value stays as it was.
Result<Story> story_from_json(const json& value) {
  if (value.is_object() && !value.contains("commitShas") && value.contains("commits")) {
    json copy = value;
    copy["commitShas"] = copy["commits"];
    copy.erase("commits");
    return record::read<Story>(copy);
  }
  return record::read<Story>(value);
}

// Describes the options part of a run or estimate request, whose keys sit beside "repoPath" in one
// flat object.
const record::Spec& InferenceConfig::record_spec() {
  using R = InferenceConfig;
  static const record::Spec spec{"InferenceConfig",
                                 {record::field<&R::commits>("commits", record::defaulted),
                                  record::field<&R::context_issues>("contextIssues", record::defaulted),
                                  record::field<&R::model>("model", record::defaulted),
                                  record::field<&R::max_stories>("maxStories", record::defaulted),
                                  record::field<&R::origin>("origin"),
                                  record::field<&R::allow_commit_splitting>("allowCommitSplitting", record::defaulted),
                                  record::field<&R::commit_range>("commitRange"),
                                  record::field<&R::force>("force", record::defaulted)}};
  return spec;
}

namespace {

// The number exists only to make two distinct types with the same single field, so that each has
// its own spec and errors can name the request the caller really sent.
template <int Which>
struct NamedRequest {
  std::string repo_path;
  static const record::Spec& record_spec() {
    using R = NamedRequest<Which>;
    static const record::Spec spec{Which == 0 ? "RunInferenceRequest" : "EstimateRequest",
                                   {record::field<&R::repo_path>("repoPath")}};
    return spec;
  }
};

// Reads the same object twice, first for the path and then for the options. {"repoPath": "/r",
// "commits": 20} gives "/r" and a config with 20 commits. A bad path is reported before a bad
// option.
template <int Which>
Result<std::pair<std::string, InferenceConfig>> read_named(const json& data) {
  // Every way out of this branch is an error, so the two reads further down can rely on having an
  // object.
  if (!data.is_object()) {
    // The reader's own wording for a value of the wrong kind.
    auto r = record::read<NamedRequest<Which>>(data.is_array() ? json(nullptr) : data);
    if (!r.ok()) return r.error();
    return support::make_error("invalid type: sequence, expected struct {}",
                               NamedRequest<Which>::record_spec().name);
  }
  auto named = record::read<NamedRequest<Which>>(data);
  if (!named.ok()) return named.error();
  auto config = record::read<InferenceConfig>(data);
  if (!config.ok()) return config.error();
  return std::make_pair(std::move(named->repo_path), std::move(*config));
}

}  // namespace

// Any name other than "EstimateRequest" is read as a run request. Both readers accept the same
// fields, so the name affects only the wording of errors.
Result<std::pair<std::string, InferenceConfig>> read_run_request(const json& data, std::string_view name) {
  if (name == "EstimateRequest") return read_named<1>(data);
  return read_named<0>(data);
}

// A count of 0 stands for "not given", so a range goes with 0 only: 50 commits together with a
// range are refused. Without a range, any count passes.
support::Status check_range(const InferenceConfig& config) {
  if (!config.commit_range) return {};
  if (config.commits != 0) {
    return support::make_error(
        "infer_history: `commits` and `commit_range` are mutually exclusive — set only one");
  }
  // Must stay ahead of the next test, because front() on an empty string is undefined.
  if (config.commit_range->empty()) return support::make_error("infer_history: commit_range must not be empty");
  // A command-line program would take a value such as "--all" for an option and not for a range.
  // Only the first character matters, so "v1-rc..v2" passes.
  if (config.commit_range->front() == '-') {
    return support::make_error("infer_history: commit_range must not start with '-' (flag injection guard)");
  }
  return {};
}

}  // namespace quorrel::services::inference::types
