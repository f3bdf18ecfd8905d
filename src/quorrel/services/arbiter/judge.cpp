// Model tools and answer parsing for judging an edit overlap and verifying a merge.
#include "quorrel/services/arbiter/judge.hpp"
#include "support/json.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace quorrel::services::arbiter {

using nlohmann::json;

namespace {

// Asks a language model to classify the overlap between two people's edits and to look for
// regressions in a proposed merge, then turns its structured answers into verdicts. Both paths
// build a prompt and a tool schema, make one call that names the tool, and parse the tool's input.
// Optional fields that are missing or malformed are dropped or read as false instead of failing
// the whole answer. Call failures are logged and returned as ordinary verdicts, so callers have no
// separate error to handle. The field names appear in prompt, schema and parser alike and must be
// changed together.
bool has_non_space(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") != std::string::npos; }

// Text made up only of whitespace counts as absent. Other text is returned as it came, without
// trimming.
std::optional<std::string> blank_to_none(const json& object, const char* key) {
  auto text = support::json::text_member(object, key);
  if (!text || !has_non_space(*text)) return std::nullopt;
  return text;
}

// Only a JSON boolean true counts: the string "true", the number 1 and a missing member all read
// as false. For `clean` that is the cautious side. The object must already be known to be one,
// which the parsers check first.
bool bool_or_false(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Reads an integer that fits 32 bits and refuses everything else, so 12 is taken while 12.0, "12"
// and 2147483648 are not. It checks the type's range only; zero and negative numbers pass.
std::optional<std::int32_t> line_of(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // Unsigned values are handled apart because nlohmann would convert one above INT64_MAX to a
  // negative signed number, which could then slip through the range test below.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  const auto n = v.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(n);
}

std::string call_error_text(const llm::claude_api::ClaudeError& e) { return e.display(); }

}  // namespace

namespace judge {

// Stands in for a verdict when the call failed or its answer could not be parsed. Apart from the
// reason, the fields keep their initial values.
ParsedVerdict fallback_verdict() {
  ParsedVerdict v;
  v.reason = kFallbackReason;
  return v;
}

// Formats the ranges for the prompt: {3, 9} and {12} become "[3-9], [12]". A range with more than
// two numbers shows its first and last, as normalize_ranges reads it, and an empty one shows as
// "[?]". No ranges at all means the whole file.
std::string range_label(const std::vector<std::vector<std::int32_t>>& ranges) {
  if (ranges.empty()) return "(whole file)";
  std::string out;
  for (const auto& r : ranges) {
    if (!out.empty()) out += ", ";
    if (r.empty()) out += "[?]";
    else if (r.size() == 1) out += fmt::format("[{}]", r.front());
    else out += fmt::format("[{}-{}]", r.front(), r.back());
  }
  return out;
}

// Puts the instructions first and the three complete file texts after them under headings. The
// class names and field names used here are the ones build_judge_tool declares and parse_verdict
// looks for, so a rename has to reach all three.
std::string build_judge_prompt(const std::string& file_path, const std::string& base, const std::string& mine,
                               const std::string& peer, const std::string& peer_label,
                               const std::vector<std::vector<std::int32_t>>& ranges) {
  std::string p;
  p += fmt::format(
      "You are resolving a pre-commit code overlap in `{}` between MY uncommitted edits and a teammate's (\"{}\") "
      "uncommitted edits. Both diverge from the same baseline. Judge ONLY the overlapping region(s) at lines {}.\n",
      file_path, peer_label, range_label(ranges));
  p += "\n";
  p += "Classify the interaction:\n";
  p += "- compatible: my change and theirs coexist with no functional change (e.g. I append after, "
       "order-independent).\n";
  // The demand for one verbatim entry per range matters later: draftable_regions gives nothing
  // unless the sorted regions match the sorted ranges exactly in number, start and end.
  p += "- auto_resolvable: there is ONE coherent merge that preserves BOTH intents (e.g. they added a call argument "
       "and I added another \u2014 take their new signature and add mine). Return `mergedRegions`: ONE entry per "
       "overlapping range above, each echoing that range's startLine/endLine VERBATIM with the full merged "
       "replacement lines for that region. Provide a merge for EVERY listed range. NEVER blindly interleave both "
       "diffs.\n";
  p += "- conflict: they deleted/changed something I still depend on, or the two intents cannot both hold. Give a "
       "`reason`.\n";
  p += "\n";
  p += "Set `riskPerf` / `riskSecurity` true if your proposed merge could plausibly regress performance or security. "
       "Be conservative: when unsure, lower the confidence and prefer `conflict`.\n";
  p += "\n";
  p += "=== BASE (the common baseline) ===\n";
  p += base + "\n\n";
  p += "=== MINE (my working tree) ===\n";
  p += mine + "\n\n";
  p += fmt::format("=== PEER \"{}\" (their reconstructed file) ===\n", peer_label);
  p += peer + "\n";
  return p;
}

llm::claude_api::Tool build_judge_tool() {
  // In nlohmann brace lists, a list whose elements are all pairs starting with a string becomes an
  // object, and any other becomes an array. `properties` therefore ends up as an object and the
  // three names under `required` as an array; changing the nesting can silently change the kind.
  json item = {{"type", "object"},
               {"required", {"startLine", "endLine", "mergedCode"}},
               {"properties",
                {{"startLine",
                  {{"type", "integer"},
                   {"description", "1-based first line of the overlapping range (must equal one of the listed ranges)."}}},
                 {"endLine",
                  {{"type", "integer"},
                   {"description", "1-based last line of the overlapping range (must equal the same listed range)."}}},
                 {"mergedCode",
                  {{"type", "string"},
                   {"description",
                    "The full merged replacement lines for [startLine, endLine] \u2014 no diff markers."}}}}}};
  json schema = {
      {"type", "object"},
      {"required", {"classification", "confidence", "riskPerf", "riskSecurity"}},
      {"properties",
       {{"classification",
         {{"type", "string"},
          {"enum", {"compatible", "auto_resolvable", "conflict"}},
          {"description",
           "compatible = both coexist with no functional change; auto_resolvable = mechanically mergeable into ONE "
           "coherent result (provide mergedRegions); conflict = genuine clash that needs a human/agent."}}},
        {"confidence", {{"type", "string"}, {"enum", {"high", "medium", "low"}}}},
        {"mergedRegions",
         {{"type", "array"},
          {"description",
           "ONLY for auto_resolvable: EXACTLY ONE entry per overlapping range listed in the prompt. Each entry echoes "
           "that range's startLine/endLine VERBATIM and gives the coherent merged version of that region. Cover every "
           "listed range; omit entirely for compatible/conflict."},
          {"items", item}}},
        {"reason", {{"type", "string"}, {"description", "Why. Required for conflict."}}},
        {"riskPerf",
         {{"type", "boolean"}, {"description", "True if the merged result could introduce a performance regression."}}},
        {"riskSecurity",
         {{"type", "boolean"},
          {"description", "True if the merged result could introduce a security regression."}}}}}};
  // The name must equal the one judge_overlap passes to the call.
  return llm::claude_api::Tool{"submit_overlap_verdict",
                          "Classify how MY change and the PEER's change interact in the overlapping region.",
                          std::move(schema)};
}

// Keeps the usable entries in their given order and skips the rest without a message, so the
// result can be shorter than the answer. If one of two ranges comes back with blank code, one
// region remains, and draftable_regions then refuses the set because the counts differ. The line
// numbers are not compared with the requested ranges here.
std::vector<types::MergedRegion> parse_merged_regions(const json& regions) {
  std::vector<types::MergedRegion> out;
  if (!regions.is_array()) return out;
  for (const auto& e : regions) {
    if (!e.is_object()) continue;
    auto s = e.find("startLine");
    auto en = e.find("endLine");
    auto code = e.find("mergedCode");
    if (s == e.end() || en == e.end() || code == e.end() || !code->is_string()) continue;
    auto start = line_of(*s);
    auto end = line_of(*en);
    if (!start || !end) continue;
    const std::string& text = code->get_ref<const std::string&>();
    // A merge consisting of blank lines or nothing is not accepted, so a region cannot be used to
    // delete its lines outright.
    if (!has_non_space(text)) continue;
    out.push_back(types::MergedRegion{*start, *end, text});
  }
  return out;
}

// The classification alone decides whether there is a verdict: a missing or unknown one gives
// none, and judge_overlap then falls back. Problems in the other fields only weaken the verdict.
std::optional<ParsedVerdict> parse_verdict(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto c = answer.find("classification");
  if (c == answer.end() || !c->is_string()) return std::nullopt;
  ParsedVerdict v;
  const std::string& cls = c->get_ref<const std::string&>();
  if (cls == "compatible") v.classification = types::Classification::compatible;
  else if (cls == "auto_resolvable") v.classification = types::Classification::auto_resolvable;
  else if (cls == "conflict") v.classification = types::Classification::conflict;
  else return std::nullopt;
  // "low", an unknown word and a missing member all leave the confidence at its initial value.
  if (auto conf = answer.find("confidence"); conf != answer.end() && conf->is_string()) {
    if (*conf == "high") v.confidence = types::Confidence::high;
    else if (*conf == "medium") v.confidence = types::Confidence::medium;
  }
  // Regions are read whatever the classification says, so their presence alone does not mean the
  // overlap is auto_resolvable.
  if (auto r = answer.find("mergedRegions"); r != answer.end()) v.merged_regions = parse_merged_regions(*r);
  v.reason = blank_to_none(answer, "reason");
  v.risk_perf = bool_or_false(answer, "riskPerf");
  v.risk_security = bool_or_false(answer, "riskSecurity");
  return v;
}

// Makes one model call with no retry. A failed call and an unusable answer both end in the
// fallback verdict; which of the two happened, and why, goes only to the log.
ParsedVerdict judge_overlap(const std::string& repo_root, const std::string& file_path, const std::string& base,
                            const std::string& mine, const std::string& peer, const std::string& peer_label,
                            const std::vector<std::vector<std::int32_t>>& ranges) {
  const std::string prompt = build_judge_prompt(file_path, base, mine, peer, peer_label, ranges);
  auto result = llm::claude_api::call_claude_with_tools(prompt, {build_judge_tool()}, "submit_overlap_verdict",
                                                   std::optional<std::string>(repo_root));
  // The error alternative is ruled out first, because the std::get further down throws if the
  // variant holds something else.
  if (auto* err = std::get_if<llm::claude_api::ClaudeError>(&result)) {
    spdlog::warn("arbiter: judge call failed for {} ({}) \u2014 surfacing", file_path, call_error_text(*err));
    return fallback_verdict();
  }
  auto parsed = parse_verdict(std::get<llm::claude_api::ToolUseResponse>(result).input);
  if (!parsed) {
    spdlog::warn("arbiter: unparseable judge verdict for {} \u2014 surfacing", file_path);
    return fallback_verdict();
  }
  return *parsed;
}

}  // namespace judge

// Labels regions in the order given, with a single number for a one-line region: 4 to 4 and 8 to
// 10 give "4, 8-10". No regions give an empty string, unlike range_label.
std::string regions_label(const std::vector<types::MergedRegion>& regions) {
  std::string out;
  for (const auto& r : regions) {
    if (!out.empty()) out += ", ";
    out += r.start_line == r.end_line ? fmt::format("{}", r.start_line)
                                      : fmt::format("{}-{}", r.start_line, r.end_line);
  }
  return out;
}

namespace verify {

// The line numbers refer to the current file as it stands before the merge. The region is shown
// separately and not spliced in, so the model has to picture the replacement itself.
std::string build_verify_prompt(const std::string& file_path, const std::string& current_file,
                                const std::string& merged_code, std::int32_t start_line, std::int32_t end_line) {
  std::string p;
  p += fmt::format(
      "An automated resolver proposes replacing lines {}-{} of `{}` with the MERGED region below. Your job is "
      "ADVERSARIAL: try hard to find a performance, security, or functional regression the merge would introduce "
      "versus MY current file. Consider broken control flow, dropped error handling, changed semantics, "
      "injection/escaping, added cost in a hot path, and lost edge cases.\n",
      start_line, end_line, file_path);
  p += "\n";
  p += "If you find ANY plausible regression, set `clean=false` and describe it in `issue`. Only set `clean=true` "
       "when you are confident the merge is safe. When unsure, set `clean=false`.\n";
  p += "\n";
  p += fmt::format("=== MY CURRENT FILE (`{}`) ===\n", file_path);
  p += current_file + "\n\n";
  p += fmt::format("=== PROPOSED MERGED REGION (replaces lines {}-{}) ===\n", start_line, end_line);
  p += merged_code + "\n";
  return p;
}

llm::claude_api::Tool build_verify_tool() {
  // `issue` is not in the required list, though its description asks for it when clean is false. A
  // verdict that is not clean may therefore arrive without an explanation.
  json schema = {
      {"type", "object"},
      {"required", {"clean"}},
      {"properties",
       {{"clean",
         {{"type", "boolean"},
          {"description",
           "true ONLY if you found NO plausible perf/security/functional regression. When unsure, return false."}}},
        {"issue", {{"type", "string"}, {"description", "The regression you found (required when clean=false)."}}}}}};
  return llm::claude_api::Tool{"submit_verify_verdict", "Report whether the proposed merged region is free of regressions.",
                          std::move(schema)};
}

// An answer that is not an object leaves the verdict at its initial values. Otherwise {"clean":
// "yes"} gives false, since only a real boolean counts, and a blank issue becomes none.
VerifyVerdict parse_verify(const json& answer) {
  VerifyVerdict v;
  if (!answer.is_object()) return v;
  v.clean = bool_or_false(answer, "clean");
  v.issue = blank_to_none(answer, "issue");
  return v;
}

// Checks one merged region per call, against the full current file. The tool name passed here must
// match the one in build_verify_tool.
VerifyVerdict verify_merge(const std::string& working_dir, const std::string& file_path,
                           const std::string& current_file, const std::string& merged_code, std::int32_t start_line,
                           std::int32_t end_line) {
  const std::string prompt = build_verify_prompt(file_path, current_file, merged_code, start_line, end_line);
  auto result = llm::claude_api::call_claude_with_tools(prompt, {build_verify_tool()}, "submit_verify_verdict",
                                                   std::optional<std::string>(working_dir));
  if (auto* err = std::get_if<llm::claude_api::ClaudeError>(&result)) {
    spdlog::warn("arbiter: verify call failed for {} ({}) \u2014 treating as not clean", file_path,
                 call_error_text(*err));
    // A check that could not be carried out must not pass for a successful one, so the merge is
    // reported as not clean, with a fixed issue text in place of a finding by the model.
    return VerifyVerdict{false, std::string(kUnavailableIssue)};
  }
  return parse_verify(std::get<llm::claude_api::ToolUseResponse>(result).input);
}

}  // namespace verify

}  // namespace quorrel::services::arbiter
