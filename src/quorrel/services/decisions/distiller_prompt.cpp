// The distillation prompts: fixed instructions, and the intent, bucket and changed files.
#include "quorrel/services/decisions/distiller_prompt.hpp"

#include <fmt/format.h>

#include "quorrel/services/decisions/ephemeral_store.hpp"

namespace quorrel::services::decisions::distiller_prompt {

// Holds both halves of the distillation request: fixed instructions for the model, and a
// plain-text rendering of one intent with its bucket and changed files. The instructions refer to
// the rendered text, such as the change boundary and the chronological order, so the two must be
// changed together. They also set the reply format that the distiller's parser reads: the
// "decisions" list, its camel-case keys and the six type names. A key renamed here alone would be
// missed by the parser, and a new type name would make it drop the element. The length limits are
// requests to the model, as the parser does not measure the texts.
const char* const DISTILLER_SYSTEM_PROMPT = R"PROMPT(You consolidate architectural decisions from an AI coding agent's recorded thought-chain.

Definitions:
- An ephemeral is one micro-decision pre-extracted from the agent's thought-chain and already filtered for load-bearing intent. Your input is a chronological bucket of ephemerals from one or more sessions working on the same intent.
- A consolidated decision is an architectural decision worth recording for future work: what a future engineer or a concurrent agent needs to know. It is often the synthesis of several ephemerals into one.

Your job: reduce the bucket, if possible, to the smallest set of consolidated decisions that faithfully captures the agent's load-bearing positions. Given the intent and its ephemerals, emit 0..N decisions, each of one of these six types:
- fork — chose between meaningful alternatives
- abandoned — tried an approach and rejected it
- discovery — found unexpected behavior, limitation, or non-obvious fact
- constraint — identified a hard requirement future code must respect
- tradeoff — made an explicit trade-off between competing concerns
- dependency — selected an external library / tool / API

Synthesis rules:
1. CONVERGE: several ephemerals that hold one position become one decision.
2. PREFER FINAL POSITIONS: when a position is reversed later in the bucket, keep only the final one, or emit an `abandoned` decision when the reversal itself matters.
3. DROP NON-DECISIONS: narration, speculation, trivial choices without a real alternative, and reasoning that reached no position are not decisions.
4. STAY FAITHFUL: invent nothing. A bucket of hedged exploration yields only {"decisions": []}.
5. STAY IN SCOPE: the intent header may list the paths that the intent's commit changed (the change boundary). Ephemerals unrelated to those files were mis-attributed; drop them. When no files are listed, this rule does not apply.

Confidence: give each decision a `confidence` of high | medium | low, judged on three axes:
- synthesis robustness: how many convergent ephemerals support it;
- architectural weight: would a future engineer care;
- source certainty: was the reasoning hedged or definitive.

Source thoughts: give each decision `sourceThoughtIds`, the union of the `sourceThoughtIds` of every ephemeral that contributed to it. Never omit it.

Output STRICT JSON in this shape:
{
  "decisions": [
    {
      "type": "fork|abandoned|discovery|constraint|tradeoff|dependency",
      "summary": "<= 200 chars, the position taken",
      "rationale": "<= 600 chars, why",
      "relatedFiles": ["path/to/file"],
      "confidence": "high|medium|low",
      "sourceThoughtIds": ["uuid", ...]
    }
  ]
}

If no load-bearing decisions can be drawn from the bucket, return {"decisions": []}.
Do not include any commentary outside the JSON.)PROMPT";

namespace {

// Puts the separator before each item except the first, so "a" and "b" give "a, b", one item
// stands alone and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

// Builds the text in the order intent, changed files, ephemerals. The id and title lines are
// always written, while optional parts are left out when empty, so the model sees no label without
// a value.
std::string build_distiller_user_prompt(const IntentSummary& intent, const decisions::ephemeral_store::Bucket& bucket,
                                        const std::vector<std::string>& changed_files) {
  std::string out = "Intent\n";
  out += fmt::format("  id: {}\n", intent.id);
  out += fmt::format("  title: {}\n", intent.title);
  if (!intent.description.empty()) out += fmt::format("  description: {}\n", intent.description);
  if (!intent.template_type.empty()) out += fmt::format("  templateType: {}\n", intent.template_type);
  out += "\n";
  // Leaving out the whole section matters: the instructions switch off the scope rule when no
  // files are listed, so an empty heading could be read as a boundary that nothing falls within.
  if (!changed_files.empty()) {
    out += "Files changed by this intent's commit (the change boundary):\n";
    for (const auto& f : changed_files) out += fmt::format("  - {}\n", f);
    out += "\n";
  }
  out += fmt::format("Ephemeral micro-decisions ({} entries, chronological — earlier first):\n\n",
                     bucket.decisions.size());
  // Entries are written in the order the bucket holds them and are not sorted here. The heading
  // promises the model earlier entries first, and the rule about preferring final positions
  // depends on it, so the bucket must already be chronological.
  for (std::size_t i = 0; i < bucket.decisions.size(); ++i) {
    const auto& d = bucket.decisions[i];
    // Numbering starts at zero, so a bucket of two entries is announced as "2 entries" and shows
    // #0 and #1.
    out += fmt::format("--- ephemeral #{} | session={} | type={}\n", i, d.session_id,
                       decisions::to_text(d.decision_type));
    out += fmt::format("summary: {}\n", d.summary);
    out += fmt::format("rationale: {}\n", d.rationale);
    if (!d.related_files.empty()) out += fmt::format("relatedFiles: {}\n", joined(d.related_files));
    // The model is told to return the union of these ids for each decision it forms, so they have
    // to appear in the prompt for it to copy.
    if (!d.source_thought_ids.empty()) out += fmt::format("sourceThoughtIds: {}\n", joined(d.source_thought_ids));
    out += "\n";
  }
  return out;
}

}  // namespace quorrel::services::decisions::distiller_prompt
