// Tests of decision extraction: prompt, reply rules, per-session checkpoints, triggers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "kit/eventually.hpp"
#include "kit/git_repo.hpp"
#include "kit/log_capture.hpp"
#include "kit/threads.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "quorrel/services/capture_thoughts.hpp"
#include "quorrel/services/decisions/pipeline_fixture.hpp"
#include "quorrel/services/extractor.hpp"
#include "quorrel/services/intents/intent.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services::extractor;
using quorrel::services::decisions::ephemeral_store::EphemeralStore;
using quorrel::services::intents::intent_types::SlotKey;
using pipeline_test::decisions_reply;
using pipeline_test::model_reply;

const std::string kLong(120, 'x');  // two entries of this make a batch worth a model call

// The turn is fixed at 7, so a prompt that shows turn #0 must have numbered the entry itself.
json entry(const std::string& content, const std::optional<std::string>& uuid = std::nullopt) {
  json e = {{"ts", "2025-01-01T00:00:00Z"}, {"session_id", "s"}, {"turn", 7}, {"cwd", "/r"},
            {"uuid", uuid ? json(*uuid) : json(nullptr)}, {"content", content}, {"intent_id", nullptr},
            {"phase", nullptr}};
  return e;
}

TEST(ExtractionPrompt, EntriesAreNumberedWithinTheBatch) {
  CaptureEntry with;
  with.uuid = "u1";
  with.ts = "t";
  // The captured turn is 9, yet the prompt says #0: numbers come from the place in the batch. The
  // second entry shows what stands in for a missing uuid and a missing time.
  with.turn = 9;
  with.content = "I'll use X";
  CaptureEntry without;
  without.content = "second";
  EXPECT_EQ(build_extraction_user_prompt("i1", {with, without}),
            "Active intent: i1\n\nAssistant text responses from this session (chronological):\n\n"
            "---\nturn #0 | uuid=u1 | ts=t\nI'll use X\n"
            "---\nturn #1 | uuid=(no-uuid) | ts=\nsecond\n");
}

TEST(ExtractionReply, ElementRules) {
  // The first element is usable after trimming and lower-casing, the second has a type that is not
  // accepted, and the third lacks its rationale. Faulty elements are left out singly, so the reply
  // as a whole still succeeds.
  const json elements = json::array({
      {{"type", "Fork "}, {"summary", " a "}, {"rationale", "b"}, {"confidence", "Medium"}, {"context", "  "},
       {"consequences", " c "}, {"alternatives", {"x", 2}}},
      {{"type", "plan"}, {"summary", "a"}, {"rationale", "b"}},
      {{"type", "fork"}, {"summary", "a"}},
  });
  auto parsed = parse_extraction_reply("```json\n" + json{{"decisions", elements}}.dump() + "\n```");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->at(0).type_name, "fork");
  EXPECT_EQ(parsed->at(0).summary, "a");
  EXPECT_EQ(parsed->at(0).confidence, "medium");
  // Blank optional text becomes absent, not an empty string.
  EXPECT_FALSE(parsed->at(0).context);
  EXPECT_EQ(parsed->at(0).consequences, "c");
  // The number among the alternatives is skipped and the text beside it stays.
  EXPECT_EQ(parsed->at(0).alternatives, std::vector<std::string>{"x"});
  // A reply without the outer object is an error here, while parse_extraction_response turns
  // unreadable text into an empty list. Only the first form lets a caller tell a bad reply from
  // one with no decisions.
  EXPECT_FALSE(parse_extraction_reply("[]").ok());
  EXPECT_TRUE(parse_extraction_response("not json").empty());
}

class ExtractionRun : public pipeline_test::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // The store has to be replaced before the context is built, because the context takes its own
    // pointer to it; the other way round, the tests would look into a store that no run writes to.
    ephemeral = new_ephemeral_store();
    context = ExtractionContext{api, ephemeral, std::make_shared<CheckpointTable>(), std::nullopt, nullptr};
  }
  void append(const std::string& session, const std::vector<std::string>& lines) {
    const auto dir = quorrel::services::capture_thoughts::capture_dir();
    std::filesystem::create_directories(dir);
    // Appending lets a test grow a log between runs, as a live session does.
    std::ofstream out(dir / ("session-" + session + ".jsonl"), std::ios::app);
    for (const auto& l : lines) out << l << "\n";
  }
  // Runs once for the session after its trigger made the checkpoint entry.
  support::Status run(const std::string& session, const std::string& intent = "i1") {
    // Checkpoints are kept per intent and session together, so two sessions of one intent never
    // share a position.
    context.table->bump_generation({intent, session});
    return run_extraction(intent, "host:a/b", session, context);
  }
  std::uint64_t processed(const std::string& session) const {
    return context.table->processed_lines({"i1", session});
  }
  // Looks at the first bucket only, which is enough for tests that work with a single intent.
  std::size_t bucket_size() const {
    auto snap = ephemeral->snapshot();
    return snap.empty() ? 0 : snap.front().decision_count;
  }

  std::shared_ptr<EphemeralStore> ephemeral = std::make_shared<EphemeralStore>();
  ExtractionContext context;
};

TEST_F(ExtractionRun, EachSessionOfAnIntentReadsItsOwnLogFromItsOwnCheckpoint) {
  const std::string one = decisions_reply({{{"type", "tradeoff"}, {"summary", "s"}, {"rationale", "r"}}});
  provider.on("POST", "/v1/messages", model_reply(one));

  append("s1", {entry(kLong + "a", "u1").dump(), "   ", entry(kLong + "b", "u2").dump()});
  ASSERT_TRUE(run("s1").ok());
  // The blank line is not counted, so the checkpoint counts non-blank lines and not lines of the
  // file.
  EXPECT_EQ(processed("s1"), 2u);
  append("s2", {entry(kLong + "c").dump(), "not json", entry(kLong + "d").dump()});
  ASSERT_TRUE(run("s2").ok());
  // A line that is not JSON yields no entry but is counted: it has been read and must not come
  // back.
  EXPECT_EQ(processed("s2"), 3u);
  append("s1", {entry(kLong + "e", "u3").dump(), entry(kLong + "f").dump()});
  ASSERT_TRUE(run("s1").ok());
  // Two lines from the first run and two from this one; the run of s2 in between left this
  // checkpoint alone.
  EXPECT_EQ(processed("s1"), 4u);

  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].find(kLong + "c"), std::string::npos);  // the new session starts at its first line
  EXPECT_EQ(sent[2].find(kLong + "a"), std::string::npos);  // the first session resumes where it stopped
  // Numbering starts again at 0 for the resumed batch, although the session had two entries
  // before.
  EXPECT_NE(sent[2].find("turn #0 | uuid=u3"), std::string::npos);
  const json request = provider.requests_for("POST", "/v1/messages").at(0).json();
  EXPECT_EQ(request["model"], "claude-haiku-4-5");

  // The bucket belongs to the intent, so the decisions of both sessions gather in it, one from
  // each of the three runs, in the order of the runs.
  auto bucket = ephemeral->drain_for_intent("i1");
  ASSERT_TRUE(bucket);
  ASSERT_EQ(bucket->decisions.size(), 3u);
  EXPECT_EQ(bucket->origin, "host:a/b");
  EXPECT_EQ(bucket->decisions[0].session_id, "s1");
  // A decision is credited with every uuid of the batch it came from.
  EXPECT_EQ(bucket->decisions[0].source_thought_ids, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_TRUE(bucket->decisions[1].source_thought_ids.empty());  // no entry of s2 had a uuid
  // The second entry of that batch had no uuid, so u3 stands alone.
  EXPECT_EQ(bucket->decisions[2].source_thought_ids, std::vector<std::string>{"u3"});
}

// A run begun for one user whose sign-in ends before or while the model answers: his
// transcript never reaches a model under the next user's key, and nothing is kept for him.
TEST_F(ExtractionRun, ARunForASignInThatHasEndedSendsAndKeepsNothing) {
  // Changes the account on the same api object that the run holds, so the run can notice it only
  // by comparing sign-ins.
  const auto next_user = [this] {
    json reply = cloud_test::auth_reply("access-bo", "refresh-bo");
    reply["user"]["_id"] = "bo";
    api->set_auth(*quorrel::services::api::AuthResponse::from_json(reply));
  };
  const std::string one = decisions_reply({{{"type", "tradeoff"}, {"summary", "s"}, {"rationale", "r"}}});
  for (const bool during_the_call : {false, true}) {
    SCOPED_TRACE(during_the_call ? "during the model call" : "before the run");
    sign_in();
    // A new table for each case keeps the checkpoint check at the end from resting on the case
    // before.
    context.table = std::make_shared<CheckpointTable>();
    // Has to be read after sign_in: it ties the run to this sign-in, and next_user makes it out of
    // date.
    context.owner = api->session_generation();
    const std::size_t asked = provider.requests().size();
    // In the second case the account changes inside the handler, when the prompt has gone out but
    // no answer has come back. The reply itself is good, so only the changed sign-in can make the
    // run fail.
    provider.on("POST", "/v1/messages", [&, during_the_call](const kit::Request&) {
      if (during_the_call) next_user();
      return model_reply(one);
    });
    append("s1", {entry(kLong + "a", "u1").dump(), entry(kLong + "b").dump()});
    if (!during_the_call) next_user();
    EXPECT_FALSE(run("s1").ok());
    // A change before the run must stop it before any request; a change during the call comes
    // after the one request it made.
    EXPECT_EQ(provider.requests().size(), asked + (during_the_call ? 1 : 0));
    EXPECT_EQ(ephemeral->size(), 0u);
    // The checkpoint stays at zero as well, so the lines are not marked as read by a run that kept
    // nothing.
    EXPECT_EQ(processed("s1"), 0u);
  }
}

TEST_F(ExtractionRun, SmallBatchesAreConsumedWithoutACall) {
  provider.on("POST", "/v1/messages", model_reply(decisions_reply(json::array())));
  // 99 + 100 = 199 characters are too few for a model call; the 100 + 100 = 200 further down are
  // just enough.
  append("s1", {entry(std::string(99, 'a')).dump(), entry(std::string(100, 'b')).dump()});
  ASSERT_TRUE(run("s1").ok());
  // The lines count as read although no model saw them, so a later batch does not include them and
  // has to reach the minimum by itself.
  EXPECT_EQ(processed("s1"), 2u);
  EXPECT_TRUE(prompts().empty());
  append("s1", {entry(std::string(100, 'a')).dump(), entry(std::string(100, 'b')).dump()});
  kit::LogCapture logs;
  ASSERT_TRUE(run("s1").ok());
  EXPECT_EQ(prompts().size(), 1u);
  // An empty list of decisions is a valid answer: the run succeeds, logs that nothing came of it,
  // and moves the checkpoint.
  EXPECT_EQ(logs.count("extractor: no records produced for intent=i1"), 1u);
  EXPECT_EQ(processed("s1"), 4u);
}

TEST_F(ExtractionRun, FailuresKeepTheCheckpointSoTheSameLinesAreReadAgain) {
  // Three answers in turn: prose without JSON, a refused key, and a readable reply. The first two
  // fail in different ways, and neither may move the checkpoint.
  provider.on("POST", "/v1/messages",
              std::vector<kit::Reply>{model_reply("I found nothing worth noting."),
                                      kit::Reply::json(401, {{"error", {{"message", "invalid x-api-key"}}}}),
                                      model_reply(decisions_reply({{{"type", "fork"}, {"summary", "s"}, {"rationale", "r"}}}))});
  append("s1", {entry(kLong + "a").dump(), entry(kLong + "b").dump()});
  auto garbage = run("s1");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message(), "extractor: unreadable model reply");
  EXPECT_EQ(processed("s1"), 0u);
  auto failed = run("s1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "extractor: LLM call failed");
  ASSERT_TRUE(run("s1").ok());
  EXPECT_EQ(processed("s1"), 2u);
  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 3u);
  // The log did not grow in between, so the retry sends exactly the same prompt as the first
  // attempt.
  EXPECT_EQ(sent[0], sent[2]);
  EXPECT_EQ(bucket_size(), 1u);

  // A log that is missing, or an id that could not name one, changes nothing.
  EXPECT_TRUE(run("nobody").ok());
  // The session id becomes part of a file name. One with path parts gets no log path, and the run
  // then ends well, just as for a log that does not exist.
  EXPECT_TRUE(run("../../etc/passwd").ok());
  EXPECT_FALSE(capture_log_path("../x"));
}

// Each retry of lines whose reply could not be read sends them again with whatever the log
// gained since: after a few such replies in a row they are left out, and the user is told the
// first time only.
TEST_F(ExtractionRun, UnreadableRepliesAreRetriedAFewTimesThenTheLinesAreLeftOutOnceSaid) {
  support::Broadcast<json> channel(16);
  // Subscribes before the first run, so that no notice is missed.
  auto notices = channel.subscribe();
  context.orchestration =
      std::make_shared<quorrel::services::agents::orchestration_broadcast::OrchestrationBroadcaster>(channel);
  // Empties the channel, so each call returns only what was sent since the last one.
  const auto said = [&] {
    std::vector<json> out;
    while (auto got = notices.try_recv()) out.push_back(*got.value);
    return out;
  };
  const auto garbage = model_reply("Sorry, I cannot help with that.");

  // A readable reply after unreadable ones starts the count again.
  std::atomic<std::uint32_t> calls{0};
  // With a limit of 3, calls 1 and 2 get garbage and call 3 a readable reply, which is the last
  // moment at which the lines can still be saved.
  provider.on("POST", "/v1/messages", [&](const kit::Request&) {
    return ++calls < kMaxUnreadableReplies ? garbage : model_reply(decisions_reply(json::array()));
  });
  append("s1", {entry(kLong + "a").dump(), entry(kLong + "b").dump()});
  // Each failed run is one short of the limit in total, so the readable reply that follows comes
  // just in time.
  for (std::uint32_t i = 1; i < kMaxUnreadableReplies; ++i) EXPECT_FALSE(run("s1").ok());
  ASSERT_TRUE(run("s1").ok());
  EXPECT_EQ(processed("s1"), 2u);
  provider.on("POST", "/v1/messages", garbage);

  append("s1", {entry(kLong + "c").dump(), entry(kLong + "d").dump()});
  // Starts from a count of zero. Had the two earlier failures still counted, the first run here
  // would already reach the limit and succeed by leaving lines out, and the check for failure
  // would not hold.
  for (std::uint32_t i = 1; i < kMaxUnreadableReplies; ++i) {
    auto failed = run("s1");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "extractor: unreadable model reply");
    EXPECT_EQ(processed("s1"), 2u);
    // The log grows after each failure, so the next try sends one entry more; the limit has to
    // count tries for the position, not for an unchanged batch.
    append("s1", {entry(kLong + "grown" + std::to_string(i)).dump()});
  }
  kit::LogCapture logs;
  // The third unreadable reply in a row ends the retries. The run reports success, because the
  // lines are now settled, though nothing was extracted.
  ASSERT_TRUE(run("s1").ok());
  // 2 read before, then c and d, then the 2 grown lines: 6 with a limit of 3. All that the last
  // try sent is left out, not just the lines that failed first.
  EXPECT_EQ(processed("s1"), 2u + 2u + (kMaxUnreadableReplies - 1));
  EXPECT_EQ(logs.count("extractor: the model's replies for intent=i1 session=s1 could not be read 3 times in a row; "
                       "4 captured entries are left out"),
            1u);
  const auto first = said();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["type"], "orchestration:extraction-skipped");
  EXPECT_EQ(first[0]["intentId"], "i1");
  EXPECT_EQ(first[0]["sessionId"], "s1");
  // The entries c, d and the two grown ones, the same number the log line gives.
  EXPECT_EQ(first[0]["skippedEntries"], 4);

  // The next lines are read from there on; when they too are left out, nobody is told again.
  append("s1", {entry(kLong + "e").dump(), entry(kLong + "f").dump()});
  for (std::uint32_t i = 1; i < kMaxUnreadableReplies; ++i) EXPECT_FALSE(run("s1").ok());
  ASSERT_TRUE(run("s1").ok());
  // 6 + 2: the second batch is left out in the same way, and only the notice to the user is held
  // back.
  EXPECT_EQ(processed("s1"), 8u);
  EXPECT_TRUE(said().empty());

  const auto sent = prompts();
  // Three phases with three calls each: two failures and a readable reply, then three unreadable
  // replies twice.
  ASSERT_EQ(sent.size(), 3u * kMaxUnreadableReplies);
  // The first prompt of the third phase starts behind the lines left out, so an unreadable batch
  // does not come back with the next one.
  EXPECT_EQ(sent[2 * kMaxUnreadableReplies].find(kLong + "d"), std::string::npos);
  EXPECT_NE(sent[2 * kMaxUnreadableReplies].find(kLong + "e"), std::string::npos);
  EXPECT_EQ(bucket_size(), 0u);
}

class ExtractorTrigger : public pipeline_test::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    repo.write("a.txt", "a");
    repo.commit("first");
    // The tests expect this address as github.com:Team/App: without user and .git ending, but with
    // its case kept.
    repo.add_remote("origin", "git@github.com:Team/App.git");
    intents = std::make_shared<quorrel::services::intents::intent::IntentService>(store);
    ephemeral = new_ephemeral_store();
    service = std::make_shared<ExtractorService>(api, intents, ephemeral, runtime);
  }
  // Shuts the runtime down while the service and its stores still exist; the first test leaves
  // debounces of an hour pending.
  void TearDown() override { runtime->shutdown(); }

  // Makes an intent current for one session in one workspace. Different workspaces let a
  // repository have two current intents at once.
  void point(const std::string& session, const std::string& intent, const std::string& workspace = "w1") {
    ASSERT_TRUE(intents->set_active(SlotKey::canonical("github.com:Team/App", workspace), intent, session).ok());
  }

  kit::GitRepo repo;
  std::shared_ptr<quorrel::runtime::Runtime> runtime = std::make_shared<quorrel::runtime::Runtime>(2);
  std::shared_ptr<EphemeralStore> ephemeral = std::make_shared<EphemeralStore>();
  std::shared_ptr<quorrel::services::intents::intent::IntentService> intents;
  std::shared_ptr<ExtractorService> service;
};

TEST_F(ExtractorTrigger, OutcomesFollowTheRepositoryAndTheSessionsOwnPointer) {
  service->set_debounce(std::chrono::hours(1));  // nothing runs in this test
  kit::TempDir outside;
  // The repository is looked for first, so a folder outside one is reported as such even though no
  // intent is set either.
  EXPECT_EQ(service->trigger("s1", outside.path().string()).to_json(), (json{{"outcome", "skipped_no_repo"}}));
  EXPECT_EQ(service->trigger("s1", repo.path().string()).to_json(), (json{{"outcome", "skipped_no_intent"}}));

  // Set by another session in another workspace, so s1 has no pointer of its own and can only fall
  // back on this one.
  point("agent-b", "i2", "w2");
  // The only current intent of the repository is unambiguous.
  EXPECT_EQ(service->trigger("s1", (repo.path()).string()).to_json(),
            (json{{"intent_id", "i2"}, {"origin", "github.com:Team/App"}, {"outcome", "scheduled"}}));
  // Now there are two candidates and s1 still owns neither: the trigger is skipped with a log line
  // instead of picking one.
  point("agent-a", "i1");
  kit::LogCapture logs;
  EXPECT_EQ(service->trigger("s1", repo.path().string()).to_json(), (json{{"outcome", "skipped_no_intent"}}));
  EXPECT_EQ(logs.count("extractor: 2 current intents for origin=github.com:Team/App"), 1u);
  // The third argument names the session whose pointer decides, while the log to read stays that
  // of s1.
  EXPECT_EQ(service->trigger("s1", repo.path().string(), "agent-a").to_json()["intent_id"], "i1");
  // Here the triggering session has a pointer itself, so the second current intent does no harm.
  EXPECT_EQ(service->trigger("agent-b", repo.path().string()).to_json()["intent_id"], "i2");
}

TEST_F(ExtractorTrigger, ABurstOfTriggersHoldsNoThreadWhileItsDebounceWaits) {
  point("agent-a", "i1");
  // Taken when the runtime and the service already exist, so their own threads are part of the
  // count.
  const std::size_t before = kit::thread_count();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(service->trigger("s1", repo.path().string(), "agent-a").kind, TriggerKind::Scheduled);
  }
  // A waiting debounce must not occupy a task thread, or a burst of triggers would need a thread
  // for each.
  EXPECT_EQ(runtime->task_threads(), 0u);
  // Other tests' threads may end meanwhile, never start.
  EXPECT_LE(kit::thread_count(), before);
  // Each trigger raises the generation, even when it replaces one that is still waiting. A
  // debounce that wakes with an older number knows that it has been overtaken.
  EXPECT_EQ(service->table()->generation({"i1", "s1"}), 1000u);
}

TEST_F(ExtractorTrigger, ABurstOfTriggersRunsOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int waiting = 0;
  // Takes the place of the timed wait: each debounce stops here until the test lets it go, so the
  // order does not depend on the clock and ten seconds never pass. Returning true lets the
  // debounce continue.
  service->set_debounce(std::chrono::milliseconds(10'000), [&](const std::stop_token&, std::chrono::milliseconds) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return true;
  });
  provider.on("POST", "/v1/messages",
              model_reply(decisions_reply({{{"type", "discovery"}, {"summary", "s"}, {"rationale", "r"}}})));
  point("agent-a", "i1");
  kit::GitRepo& r = repo;
  std::filesystem::create_directories(quorrel::services::capture_thoughts::capture_dir());
  // The log is written before the first trigger, so whichever run goes ahead finds both lines.
  std::ofstream(quorrel::services::capture_thoughts::capture_dir() / "session-s1.jsonl")
      << entry(kLong + "a").dump() << "\n" << entry(kLong + "b").dump() << "\n";

  kit::LogCapture logs;
  // Lets debug lines through, as the test looks for the message of the overtaken debounce.
  spdlog::default_logger()->set_level(spdlog::level::debug);
  ASSERT_EQ(service->trigger("s1", r.path().string(), "agent-a").kind, TriggerKind::Scheduled);
  ASSERT_EQ(service->trigger("s1", r.path().string(), "agent-a").kind, TriggerKind::Scheduled);
  {
    std::unique_lock lock(mu);
    // Both debounces have to be waiting before either is released. Otherwise the first could wake
    // while its generation is still current, and the lines could be sent by the wrong run.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == 2; }));
    // Changed under the lock that the waiters check it with, so none can miss the wake-up that
    // follows.
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(kit::eventually([&] { return !ephemeral->snapshot().empty(); }));
  // The first debounce captured generation 1 and wakes to find 2, so it gives up. The runs end on
  // other threads, which is why these checks poll.
  ASSERT_TRUE(kit::eventually([&] { return logs.count("extractor: stale debounce for intent=i1 (captured=1 current=2)") == 1; }));
  // The lines are counted as read after the decisions are stored.
  EXPECT_TRUE(kit::eventually([&] { return service->table()->processed_lines({"i1", "s1"}) == 2u; }));
  // Two triggers, one model call: the one made by the second debounce.
  EXPECT_EQ(provider.requests_for("POST", "/v1/messages").size(), 1u);
}

}  // namespace
