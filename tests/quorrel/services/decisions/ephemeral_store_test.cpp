// Captured decisions per intent, held-aside orphans, the scope partition and dispositions.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/decisions/disposition.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services::decisions::ephemeral_store;
using quorrel::services::decisions::DecisionType;
namespace disposition = quorrel::services::decisions::disposition;

// Checks the in-memory store of captured decisions and the steps that use its contents. Decisions
// gather in a bucket per intent until drained, orphans wait per origin until taken, and both
// belong to the sign-in they were captured under. partition_by_scope then splits decisions by the
// files a commit changed, and dispositions record a person's choice on a conflict through a
// backend, faked here to log its calls. decision() builds the input and summaries() reduces a list
// to text that can be compared.
EphemeralDecision decision(const std::string& summary, std::vector<std::string> files = {}) {
  auto d = EphemeralDecision::make("session-1", DecisionType::Tradeoff, summary, "why");
  d.related_files = std::move(files);
  return d;
}

std::vector<std::string> summaries(const std::vector<EphemeralDecision>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.summary);
  return out;
}

// What was captured under one sign-in is never handed out, added to or put back under the
// next, even before a sign-out's clear has reached the store.
TEST(EphemeralStore, DecisionsOfAnEndedSignInAreNeverHandedOutOrPutBack) {
  // The store asks the callback for the current sign-in, and the lambda holds this variable by
  // reference. Assigning 2 further down switches users without telling the store, just as when
  // clear() has not run yet.
  std::uint64_t signed_in = 1;
  EphemeralStore store([&] { return signed_in; });
  store.append_for_intent("i1", "o", {decision("ana's")});
  store.hold_orphans("o", {decision("ana's orphan")});
  ASSERT_EQ(store.snapshot().at(0).owner, 1u);
  signed_in = 2;

  EXPECT_TRUE(store.snapshot().empty());
  EXPECT_FALSE(store.update_in_bucket("i1", "any", json{{"summary", "x"}}));
  EXPECT_TRUE(store.take_orphans("o").empty());
  // Putting decisions back for owner 1 while 2 is signed in is refused with an empty optional,
  // which differs from a count of 0.
  EXPECT_FALSE(store.append_for_owner(1, "i1", "o", {decision("ana's, put back")}).has_value());
  // The next user's capture starts a bucket of its own instead of joining the old one.
  EXPECT_EQ(store.append_for_owner(2, "i1", "o", {decision("bo's")}), std::optional<std::size_t>(1));
  auto drained = store.drain_for_intent("i1");
  ASSERT_TRUE(drained);
  EXPECT_EQ(summaries(drained->decisions), std::vector<std::string>{"bo's"});
  EXPECT_EQ(drained->owner, 2u);

  store.append_for_intent("i2", "o", {decision("bo's second")});
  store.hold_orphans("o", {decision("bo's orphan")});
  // Only the second user's data counts: one decision captured for i2 and one orphan.
  EXPECT_EQ(store.size(), 2u);
  store.clear();
  EXPECT_EQ(store.size(), 0u);
}

TEST(EphemeralStore, BucketsLiveFromFirstAppendUntilDrained) {
  EphemeralStore store;
  // Activity on an unknown intent does not create a bucket for it.
  store.touch_activity("i1");
  EXPECT_TRUE(store.snapshot().empty());

  // Even an empty append creates the bucket and fixes its origin. That is why the snapshot below
  // still shows origin-a after an append that names origin-b.
  EXPECT_EQ(store.append_for_intent("i1", "origin-a", {}), 0u);
  EXPECT_EQ(store.append_for_intent("i1", "origin-b", {decision("one"), decision("two")}), 2u);
  auto snap = store.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].origin, "origin-a");
  EXPECT_EQ(snap[0].decision_count, 2u);

  auto drained = store.drain_for_intent("i1");
  ASSERT_TRUE(drained);
  EXPECT_EQ(summaries(drained->decisions), (std::vector<std::string>{"one", "two"}));
  // Draining removes the bucket, so a second drain finds nothing and decisions cannot be finalised
  // twice.
  EXPECT_FALSE(store.drain_for_intent("i1"));
  // Put back after a failed finalisation: a new bucket under the origin given now.
  store.append_for_intent("i1", "origin-b", std::move(drained->decisions));
  EXPECT_EQ(store.snapshot()[0].origin, "origin-b");
}

TEST(EphemeralStore, PatchesChangeOnlyWhatTheirTypesAllow) {
  struct Case {
    const char* name;
    json patch;
    std::optional<std::string> applies_when;
    std::optional<std::vector<std::string>> surface;
    std::string summary;
  };
  const std::vector<std::string> old_surface{"api"};
  // Values of the wrong type leave a field as it was, while null or empty text clears appliesWhen
  // and an empty list clears surface. In a mixed list the texts win: 1 and "ui" give "ui". A list
  // of numbers only is not taken for an empty one, so the old surface stays. A summary may be set
  // to empty text.
  const Case cases[] = {
      {"summary text", {{"summary", ""}}, "before", old_surface, ""},
      {"summary number", {{"summary", 3}}, "before", old_surface, "s"},
      {"applies null", {{"appliesWhen", nullptr}}, std::nullopt, old_surface, "s"},
      {"applies empty", {{"appliesWhen", ""}}, std::nullopt, old_surface, "s"},
      {"applies text", {{"appliesWhen", "on linux"}}, "on linux", old_surface, "s"},
      {"surface empty", {{"surface", json::array()}}, "before", std::nullopt, "s"},
      {"surface numbers", {{"surface", {1, 2}}}, "before", old_surface, "s"},
      {"surface mixed", {{"surface", {1, "ui"}}}, "before", std::vector<std::string>{"ui"}, "s"},
      {"not an object", json::array(), "before", old_surface, "s"},
  };
  for (const auto& c : cases) {
    EphemeralStore store;
    auto d = decision("s");
    d.applies_when = "before";
    d.surface = old_surface;
    const std::string id = d.id;
    store.append_for_intent("i1", "o", {d});
    // True means that the decision was found, not that something changed: even a patch that is not
    // an object returns true.
    EXPECT_TRUE(store.update_in_bucket("i1", id, c.patch)) << c.name;
    auto got = store.drain_for_intent("i1")->decisions.at(0);
    EXPECT_EQ(got.applies_when, c.applies_when) << c.name;
    EXPECT_EQ(got.surface, c.surface) << c.name;
    EXPECT_EQ(got.summary, c.summary) << c.name;
  }

  EphemeralStore store;
  auto d = decision("s", {"a.rs"});
  std::string upper = d.id;
  // std::toupper is only defined for values of unsigned char and EOF, hence the cast before the
  // call.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  store.append_for_intent("i1", "o", {d});
  const auto before = store.snapshot()[0].last_activity;
  // Ids are compared with regard to case, so the upper-case form finds nothing.
  EXPECT_FALSE(store.update_in_bucket("i1", upper, {{"summary", "x"}}));
  EXPECT_FALSE(store.update_in_bucket("other", d.id, {{"summary", "x"}}));
  // A patch that finds no decision must not count as activity on the bucket.
  EXPECT_EQ(store.snapshot()[0].last_activity, before);
  // The number 7 is skipped and the two file names replace the old list.
  EXPECT_TRUE(store.update_in_bucket("i1", d.id, {{"relatedFiles", {"b.rs", 7, "c.rs"}}}));
  EXPECT_EQ(store.drain_for_intent("i1")->decisions[0].related_files,
            (std::vector<std::string>{"b.rs", "c.rs"}));
}

TEST(EphemeralStore, OrphansAreTakenOnceInHoldOrder) {
  EphemeralStore store;
  // Holding an empty list leaves nothing to take.
  store.hold_orphans("repo", {});
  EXPECT_TRUE(store.take_orphans("repo").empty());
  store.hold_orphans("repo", {decision("first")});
  store.hold_orphans("repo", {decision("second"), decision("third")});
  EXPECT_EQ(summaries(store.take_orphans("repo")), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(store.take_orphans("repo").empty());
}

TEST(ScopePartition, RelatedFilesMatchChangedFilesByTrailingComponents) {
  struct Case {
    std::vector<std::string> related;
    bool in_scope;
  };
  const std::vector<std::string> changed{"crates/core/src/app.rs", "docs/readme.md"};
  // Paths match by whole components from the end: "  src\\app.rs " is trimmed and split into src
  // and app.rs, the tail of crates/core/src/app.rs. "rc/app.rs" is a tail of the characters but
  // not of the components, and case counts. No related files at all means in scope, while a list
  // of only blank names matches nothing. One matching file is enough.
  const Case cases[] = {
      {{}, true},
      {{"src/app.rs"}, true},
      {{"app.rs"}, true},
      {{"  src\\app.rs "}, true},
      {{"src/App.rs"}, false},
      {{"rc/app.rs"}, false},
      {{"   ", ""}, false},
      {{"x.rs", "readme.md"}, true},
  };
  std::vector<EphemeralDecision> input;
  // Each summary is the index of its case, so a wrong split shows which case went astray.
  for (std::size_t i = 0; i < std::size(cases); ++i) input.push_back(decision(std::to_string(i), cases[i].related));
  auto [in, out] = partition_by_scope(input, changed);
  std::vector<std::string> want_in;
  std::vector<std::string> want_out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    (cases[i].in_scope ? want_in : want_out).push_back(std::to_string(i));
  }
  // The wanted lists are built in input order, so this also checks that the split keeps the order
  // on both sides.
  EXPECT_EQ(summaries(in), want_in);
  EXPECT_EQ(summaries(out), want_out);

  // Without changed files there is nothing to judge by, so even the decisions ruled out above are
  // in scope.
  auto [all, none] = partition_by_scope(input, {});
  EXPECT_EQ(all.size(), input.size());
  EXPECT_TRUE(none.empty());
  // White space at the ends is trimmed, both kinds of slash separate, and empty components vanish.
  EXPECT_EQ(split_path(" a\\b//c/ "), (std::vector<std::string>{"a", "b", "c"}));
}

// Stands in for the real backend and logs each call before it answers, so a failing call shows up
// in the list as well. The tests can thus check both the order of the steps and where they stop.
struct FakeBackend : disposition::DispositionBackend {
  support::Status write_decision(const std::optional<std::string>& relation,
                                 const std::string& existing) override {
    // The dash stands for no relation, which keeps such a write apart from one that names a
    // relation.
    calls.push_back("write " + relation.value_or("-") + " " + existing);
    return fail_write ? support::Status(support::Error("write failed")) : support::ok_status();
  }
  support::Status record(disposition::Disposition d, const std::string& existing,
                         const std::string& proposed_summary, const std::string&) override {
    calls.push_back("record " + std::string(disposition::to_string(d)) + " " + existing + " " +
                    proposed_summary);
    return fail_record ? support::Status(support::Error("record failed")) : support::ok_status();
  }
  std::size_t remove_parked() override {
    calls.push_back("unpark");
    // This fixed number has to come back as the outcome's remaining count.
    return 2;
  }
  std::vector<std::string> calls;
  bool fail_record = false;
  bool fail_write = false;
};

TEST(Dispositions, RecordThenSyncThenUnpark) {
  struct Case {
    disposition::Disposition d;
    bool fail_record;
    bool fail_write;
    std::vector<std::string> calls;
    std::optional<std::string> relation;
  };
  using D = disposition::Disposition;
  // The order is record, write, unpark, and a failure ends it: a failed record prevents the write,
  // and a failed write leaves the decision parked. Compatible still writes, but without a
  // relation; Reject skips the write and only records and unparks.
  const Case cases[] = {
      {D::Supersede, false, false, {"record supersede e1 p", "write supersedes e1", "unpark"}, "supersedes"},
      {D::Contradicts, false, false, {"record contradicts e1 p", "write contradicts e1", "unpark"}, "contradicts"},
      {D::Compatible, false, false, {"record compatible e1 p", "write - e1", "unpark"}, std::nullopt},
      {D::Reject, false, false, {"record reject e1 p", "unpark"}, std::nullopt},
      {D::Supersede, true, false, {"record supersede e1 p"}, std::nullopt},
      {D::Supersede, false, true, {"record supersede e1 p", "write supersedes e1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeBackend backend;
    backend.fail_record = c.fail_record;
    backend.fail_write = c.fail_write;
    auto outcome = disposition::apply(backend, c.d, "e1", "p", "e");
    EXPECT_EQ(backend.calls, c.calls);
    EXPECT_EQ(outcome.ok(), !c.fail_record && !c.fail_write);
    if (outcome.ok()) {
      EXPECT_EQ(outcome->relation, c.relation);
      EXPECT_EQ(outcome->remaining, 2u);
    }
  }
}

TEST(Dispositions, SummariesPreferTheExactPairAndAreCut) {
  const std::string long_text(2500, 'x');
  // Both conflicts name e1, and the one that does not belong to p1 comes first. Taking the first
  // match for e1 would wrongly give "fallback" for the pair p1 and e1.
  const json entry = {
      {"conflicts",
       {{{"proposedDecisionId", "other"}, {"conflictsWith", {{"decisionId", "e1"}, {"summary", "fallback"}}}},
        {{"proposedDecisionId", "p1"},
         {"proposedDecisionSummary", long_text},
         {"conflictsWith", {{"decisionId", "e1"}, {"summary", "exact"}}}}}},
      {"proposedDecisions", {{{"decision_id", "p2"}, {"summary", "from proposals"}}}}};
  auto [p, e] = disposition::summaries_for(entry, "p1", "e1");
  // The 2500 characters are cut to 2000.
  EXPECT_EQ(p, std::string(2000, 'x'));
  EXPECT_EQ(e, "exact");
  // No conflict names p2, so its summary comes from the parked proposals, and the summary of e1
  // from the first conflict that names it.
  std::tie(p, e) = disposition::summaries_for(entry, "p2", "e1");
  EXPECT_EQ(p, "from proposals");
  EXPECT_EQ(e, "fallback");
  // Without a stored entry both summaries are empty text and not an error.
  std::tie(p, e) = disposition::summaries_for(std::nullopt, "p1", "e1");
  EXPECT_EQ(p + e, "");
}

}  // namespace
