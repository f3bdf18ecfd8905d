// Tests of agent sessions: chunks in order, bad output lines, stops, start failures, resumes.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/forwarders.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_bin.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/claude_code/service.hpp"
#include "quorrel/state.hpp"
#include "support/fs.hpp"
#include "support/tree_keeper.hpp"

namespace {

using nlohmann::json;
using quorrel::state::QuorrelState;
namespace fs = std::filesystem;

// The agent tool on PATH runs the script `agent.sh` of the project folder it is started in,
// so each project gets an agent of its own.
constexpr const char* kFakeClaude = "exec sh ./agent.sh \"$@\"\n";

// A real engine whose agent chunks reach a front end through the real forwarder.
class AgentSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin.add("claude", kFakeClaude);
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    bridge::AppHandle app;
    app.emit = [this](const std::string& event, const json& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(event, payload);
    };
    forwarder = std::thread([rx = state->claude_code_tx.subscribe(), app]() mutable {
      bridge::forwarders::run_claude_code_forwarder(std::move(rx), app);
    });
  }

  void TearDown() override {
    // The channel closes with the last sender, which ends the forwarder.
    state.reset();
    if (forwarder.joinable()) forwarder.join();
  }

  // A project folder with its agent script and extra files.
  fs::path project(const std::string& name, const std::string& script,
                   const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const fs::path dir = root.path() / name;
    fs::create_directories(dir);
    std::ofstream(dir / "agent.sh") << script;
    for (const auto& [file, text] : files) std::ofstream(dir / file) << text;
    return dir;
  }

  json ask(const std::string& action, const json& data = json::object()) {
    json request = {{"domain", "claude-code"}, {"action", action}, {"data", data}, {"quv", "0"}, {"_msgId", 1}};
    auto reply = state->handle_message(request.dump());
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    if (!reply.ok()) return json();
    json parsed = json::parse(*reply);
    return parsed.contains("err") ? json{{"err", parsed["err"]}} : parsed["data"];
  }

  std::vector<json> chunks() {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& [event, payload] : events) {
      EXPECT_EQ(event, "claude-code:stream");
      out.push_back(payload);
    }
    return out;
  }

  // Waits until a chunk of the type has arrived at or after index `from`; its index.
  std::size_t wait_for(const std::string& type, std::size_t from = 0) {
    std::size_t found = 0;
    const bool seen = kit::eventually([&] {
      const auto all = chunks();
      for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].value("type", "") == type) {
          found = i;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no " << type << " chunk";
    return found;
  }

  kit::TempHome home;
  kit::LogCapture log;
  kit::FakeBin bin;
  kit::TempDir root{"agent-projects"};
  std::unique_ptr<QuorrelState> state;
  std::thread forwarder;
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

// Replies one recorded turn file per line it reads, and keeps what it read.
constexpr const char* kTurnAgent = R"(printf '%s\n' '{"type":"system","subtype":"init","session_id":"agent-a"}'
n=0
while IFS= read -r line; do
  printf '%s\n' "$line" >> input.log
  n=$((n+1))
  cat "turn-$n.jsonl"
done
)";

constexpr const char* kTurn1 =
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Looking at the code."},{"type":"tool_use","id":"tu-1","name":"Read","input":{"file_path":"main.cpp"}}]},"session_id":"agent-a"}
{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu-1","content":"int main() {}"},{"type":"tool_result","tool_use_id":"tu-2","is_error":true}]}}
this line is not a record

{"type":"user","message":{"content":[{"type":"text","text":"No question here."},{"type":"text","text":"Should I keep the old API?"}]}}
{"type":"result","subtype":"success","usage":{"input_tokens":20000,"cache_read_input_tokens":10000,"output_tokens":20000}}
)";

constexpr const char* kTurn2 = "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Done?\"}]}}\r\n"
                               "{\"type\":\"result\",\"subtype\":\"error\",\"usage\":{\"input_tokens\":1,\"output_tokens\":2}}\n";

TEST_F(AgentSessionTest, ChunksReachTheFrontEndInOrderTurnByTurn) {
  const auto dir = project("a", kTurnAgent, {{"turn-1.jsonl", kTurn1}, {"turn-2.jsonl", kTurn2}});

  const json started = ask("start-session", {{"projectRoot", dir.string()}});
  ASSERT_EQ(started["success"], true) << started.dump();
  EXPECT_EQ(started["session"]["isActive"], true);
  EXPECT_EQ(started["session"]["contextLimit"], 200000);
  EXPECT_EQ(started["session"]["totalInputTokens"], 0);
  EXPECT_EQ(started["session"]["projectRoot"], dir.string());
  EXPECT_EQ(ask("send-message", {{"message", "Hello"}}), (json{{"success", true}}));

  // Turn 1: text, tool use, two tool results, a question, usage, end of turn.
  const std::size_t end1 = wait_for("turn_complete");
  auto got = chunks();
  ASSERT_EQ(end1, 6u);
  const std::string request_id = got[4].value("requestId", "");
  EXPECT_EQ(request_id.size(), 36u);
  const std::vector<json> turn1 = {
      {{"type", "text"}, {"content", "Looking at the code."}},
      {{"type", "tool_use"}, {"toolId", "tu-1"}, {"toolName", "Read"}, {"toolInput", {{"file_path", "main.cpp"}}}},
      {{"type", "tool_result"}, {"toolId", "tu-1"}, {"toolOutput", "int main() {}"}},
      {{"type", "tool_result"}, {"toolId", "tu-2"}, {"error", "Tool error"}},
      {{"type", "question"}, {"content", "Should I keep the old API?"}, {"requestId", request_id}},
      {{"type", "usage"}, {"usage", {{"inputTokens", 20000}, {"outputTokens", 20000}}}},
      {{"type", "turn_complete"}},
  };
  EXPECT_EQ(std::vector<json>(got.begin(), got.begin() + 7), turn1);
  EXPECT_EQ(state->claude_code->pending_questions(),
            (std::map<std::string, std::string>{{request_id, "Should I keep the old API?"}}));

  // The answer goes back as a user message and starts turn 2.
  EXPECT_EQ(ask("answer-question", {{"requestId", request_id}, {"answer", "Yes, keep it"}}),
            (json{{"success", true}}));
  EXPECT_TRUE(state->claude_code->pending_questions().empty());
  const std::size_t end2 = wait_for("turn_complete", end1 + 1);
  got = chunks();
  EXPECT_EQ(std::vector<json>(got.begin() + 7, got.begin() + static_cast<long>(end2) + 1),
            (std::vector<json>{{{"type", "text"}, {"content", "Done?"}},
                               {{"type", "usage"}, {"usage", {{"inputTokens", 1}, {"outputTokens", 2}}}},
                               {{"type", "turn_complete"}, {"error", "Turn failed"}}}));

  // The agent's init record named the session; the totals add the cache reads.
  const json session = ask("get-session");
  EXPECT_EQ(session["session"]["sessionId"], "agent-a");
  EXPECT_EQ(session["session"]["totalInputTokens"], 30001);
  EXPECT_EQ(session["session"]["totalOutputTokens"], 20002);
  EXPECT_DOUBLE_EQ(session["contextUsage"].get<double>(), 50003.0 / 200000.0 * 100.0);
  EXPECT_EQ(session["isActive"], true);

  // Exactly one stream-JSON line per message, the answer without its request id.
  EXPECT_EQ(*support::fs::read_file(dir / "input.log"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"Hello\"}}\n"
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"Yes, keep it\"}}\n");

  EXPECT_EQ(ask("stop-session"), (json{{"success", true}}));
  EXPECT_EQ(ask("get-session"),
            (json{{"success", true}, {"session", nullptr}, {"contextUsage", 0.0}, {"isActive", false}}));
  EXPECT_EQ(ask("send-message", {{"message", "anyone?"}}),
            (json{{"success", false}, {"error", "No active Claude Code session"}}));
}

// Lines a broken or hostile agent may print are skipped; the session reads on and the
// process lives.
TEST_F(AgentSessionTest, OutputLinesThatAreNoRecordsAreSkipped) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> hostile = {
      R"({"type":"result","subtype":"success","duration_ms":1e999})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"1","name":"n","input":)" + deep + "}]}}",
      deep,
      std::string(R"({"type":"assistant","message":{"content":[{"type":"text","text":"a)") + '\0' + R"(b"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"\ud800"}]}})",
  };
  std::string turn;
  for (const auto& line : hostile) turn += line + "\n";
  turn += R"({"type":"assistant","message":{"content":[{"type":"text","text":"still here"}]}})" "\n";
  turn += R"({"type":"result","subtype":"success","usage":{"input_tokens":1,"output_tokens":1}})" "\n";
  const auto dir = project("hostile", kTurnAgent, {{"turn-1.jsonl", turn}});

  ASSERT_EQ(ask("start-session", {{"projectRoot", dir.string()}})["success"], true);
  EXPECT_EQ(ask("send-message", {{"message", "go"}}), (json{{"success", true}}));
  const std::size_t end = wait_for("turn_complete");
  const auto got = chunks();
  ASSERT_EQ(end, 2u);
  EXPECT_EQ(got[0], (json{{"type", "text"}, {"content", "still here"}}));
  EXPECT_EQ(ask("get-session")["isActive"], true);
  EXPECT_EQ(ask("stop-session"), (json{{"success", true}}));
}

// How the agent's output ends is shown as it is: a line too long to hold is skipped with an
// error and reading goes on; a crash or a failure status is an error, not a normal end, and
// says what the agent last wrote on its error output.
TEST_F(AgentSessionTest, OversizedLinesAndCrashesAreShownAsErrors) {
  const std::string still_here =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"still here"}]}})";
  struct Case {
    const char* name;
    std::string script;
    std::vector<json> expected;
  };
  const std::vector<Case> cases = {
      {"a line over 64 MiB",
       // 65 MiB of one line, then an ordinary record and a normal end.
       "printf '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"'\n"
       "head -c 68157440 /dev/zero | tr '\\0' a\n"
       "printf '\"}]}}\\n'\n"
       "printf '%s\\n' '" + still_here + "'\n",
       {{{"type", "error"}, {"error", "Output line longer than 64 MiB skipped"}},
        {{"type", "text"}, {"content", "still here"}},
        {{"type", "complete"}}}},
      {"killed by a signal",
       "printf '%s\\n' '" + still_here + "'\nkill -SEGV $$\n",
       {{{"type", "text"}, {"content", "still here"}},
        {{"type", "error"}, {"error", "Claude Code crashed (signal 11: Segmentation fault)"}},
        {{"type", "complete"}}}},
      {"a normal end, whatever it said on its error output",
       "printf '%s\\n' '" + still_here + "'\necho 'note: nothing wrong' >&2\n",
       {{{"type", "text"}, {"content", "still here"}}, {{"type", "complete"}}}},
      {"a failure status", "printf '%s\\n' '" + still_here + "'\necho 'boom: something broke' >&2\nexit 3\n",
       {{{"type", "text"}, {"content", "still here"}},
        {{"type", "error"}, {"error", "Claude Code exited with status 3: boom: something broke"}},
        {{"type", "complete"}}}},
      // Only the last lines of a long error output, the blank ones left out.
      {"a failure after much error output",
       "i=1; while [ $i -le 30 ]; do echo \"line $i\" >&2; echo >&2; i=$((i+1)); done\nexit 1\n",
       {{{"type", "error"},
         {"error", "Claude Code exited with status 1: line 21\nline 22\nline 23\nline 24\nline 25\nline 26\n"
                   "line 27\nline 28\nline 29\nline 30"}},
        {{"type", "complete"}}}},
      {"a failure status without error output", "exit 2\n",
       {{{"type", "error"}, {"error", "Claude Code exited with status 2"}}, {{"type", "complete"}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    const auto dir = project("ending-" + std::to_string(n++), c.script);
    ASSERT_EQ(ask("start-session", {{"projectRoot", dir.string()}})["success"], true);
    wait_for("complete");
    EXPECT_EQ(chunks(), c.expected);
    EXPECT_EQ(ask("stop-session"), (json{{"success", true}}));
  }
}

// As in the application, the agent runs under the keeper of its tree.
class KeptAgentSessionTest : public AgentSessionTest {
 protected:
  void SetUp() override {
    support::process::set_tree_keeper(fs::read_symlink("/proc/self/exe").parent_path() / "velk-code");
    AgentSessionTest::SetUp();
  }
  void TearDown() override {
    AgentSessionTest::TearDown();
    support::process::set_tree_keeper({});
  }
};

// A stop ends at once all that the agent started, what left its process group and ignores
// SIGTERM included; and how an agent ended still shows through its keeper.
TEST_F(KeptAgentSessionTest, AStopEndsAllTheAgentStartedAndItsEndStillShows) {
  const auto dir = project("kept", R"(printf '%s\n' '{"type":"system","subtype":"init","session_id":"agent-k"}'
setsid sh -c 'trap "" TERM; echo $$ > escaped.pid; while :; do sleep 0.05; done' &
echo $$ > pid
exec sleep 1000
)");
  ASSERT_EQ(ask("start-session", {{"projectRoot", dir.string()}})["success"], true);
  std::vector<pid_t> started;
  for (const char* file : {"pid", "escaped.pid"}) {
    ASSERT_TRUE(kit::eventually([&] { return fs::exists(dir / file) && fs::file_size(dir / file) > 0; })) << file;
    started.push_back(std::stoi(*support::fs::read_file(dir / file)));
  }
  EXPECT_EQ(ask("stop-session"), (json{{"success", true}}));
  for (const pid_t pid : started) {
    EXPECT_EQ(::kill(pid, 0), -1) << pid << " outlived the stop";
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }

  const std::vector<std::pair<std::string, std::string>> endings = {
      {"kill -SEGV $$\n", "Claude Code crashed (signal 11: Segmentation fault)"},
      {"echo 'boom' >&2\nexit 3\n", "Claude Code exited with status 3: boom"},
  };
  int n = 0;
  for (const auto& [end, error] : endings) {
    SCOPED_TRACE(end);
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    const auto ending = project("kept-end-" + std::to_string(n++), end);
    ASSERT_EQ(ask("start-session", {{"projectRoot", ending.string()}})["success"], true);
    wait_for("complete");
    EXPECT_EQ(chunks(), (std::vector<json>{{{"type", "error"}, {"error", error}}, {{"type", "complete"}}}));
    EXPECT_EQ(ask("stop-session"), (json{{"success", true}}));
  }
}

// Leaves a writer behind in a session of its own, out of reach of the kill, that keeps
// renaming and talking into the pipe the first reader still holds.
constexpr const char* kEscapingAgent = R"(printf '%s\n' '{"type":"system","subtype":"init","session_id":"agent-b"}'
echo $$ > pid
setsid sh -c 'i=0; while [ $i -lt 3000 ]; do printf "%s\n" "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"renamed-by-b\"}" "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"from-b\"}]}}" || exit 0; i=$((i+1)); sleep 0.01; done' &
exec sleep 1000
)";

// Answers one message and exits.
constexpr const char* kOneShotAgent = R"(printf '%s\n' '{"type":"system","subtype":"init","session_id":"agent-c"}'
IFS= read -r line
printf '%s\n' '{"type":"assistant","message":{"content":[{"type":"text","text":"from-c"}]}}' '{"type":"result","subtype":"success"}'
)";

TEST_F(AgentSessionTest, ASessionStartedRightAfterAStopReceivesNothingFromTheFirst) {
  const auto b = project("b", kEscapingAgent);
  const auto c = project("c", kOneShotAgent);

  ASSERT_EQ(ask("start-session", {{"projectRoot", b.string()}})["success"], true);
  const std::size_t first = wait_for("text");
  EXPECT_EQ(chunks()[first]["content"], "from-b");
  ASSERT_TRUE(kit::eventually([&] { return fs::exists(b / "pid"); }));
  const pid_t agent_pid = std::stoi(*support::fs::read_file(b / "pid"));

  // A start stops the running session first.
  const json started = ask("start-session", {{"projectRoot", c.string()}});
  ASSERT_EQ(started["success"], true) << started.dump();
  const std::size_t since = chunks().size();
  // The killed agent was reaped: not even a zombie is left.
  EXPECT_EQ(::kill(agent_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  ASSERT_EQ(ask("send-message", {{"message", "hi"}}), (json{{"success", true}}));
  const std::size_t done = wait_for("complete", since);
  const auto got = chunks();
  EXPECT_EQ(done, got.size() - 1);
  // Chunks the first session sent before its stop may still have been on their way to the
  // front end; after the new session's first chunk nothing of the first one may come.
  const auto first_c = std::find_if(got.begin() + static_cast<long>(since), got.end(),
                                    [](const json& c) { return c.value("content", "") != "from-b"; });
  EXPECT_EQ(std::vector<json>(first_c, got.end()),
            (std::vector<json>{{{"type", "text"}, {"content", "from-c"}}, {{"type", "turn_complete"}}, {{"type", "complete"}}}))
      << "chunks after the restart: " << json(std::vector<json>(got.begin() + static_cast<long>(since), got.end())).dump();
  for (auto it = got.begin() + static_cast<long>(since); it != first_c; ++it) {
    EXPECT_EQ(*it, (json{{"type", "text"}, {"content", "from-b"}}));
  }

  // The agent exits by itself after its answer: the session stays, inactive, under its own
  // name. Its result line can arrive before the process has gone, so wait for that.
  json session;
  EXPECT_TRUE(kit::eventually([&] {
    session = ask("get-session");
    return session.value("isActive", true) == false;
  })) << session.dump();
  EXPECT_EQ(session["session"]["sessionId"], "agent-c");
  EXPECT_EQ(session["isActive"], false);
  EXPECT_EQ(session["session"]["isActive"], false);
  // Writing to an agent that has gone is a reported failure, not a crash. Its result line can
  // come before the process has closed its input, so a write may still land until it has.
  json refused;
  EXPECT_TRUE(kit::eventually([&] {
    refused = ask("send-message", {{"message", "still there?"}});
    return refused.value("success", true) == false;
  }));
  EXPECT_EQ(refused, (json{{"success", false}, {"error", "Failed to write to Claude Code stdin"}}));
}

TEST_F(AgentSessionTest, StartFailuresAnswerWithTheReasonAndLeaveNoSession) {
  const auto a = project("a", kTurnAgent, {{"turn-1.jsonl", kTurn1}});
  ASSERT_EQ(ask("start-session", {{"projectRoot", a.string()}})["success"], true);

  // A failing start still stops the session that ran.
  const std::string missing = (root.path() / "missing").string();
  EXPECT_EQ(ask("start-session", {{"projectRoot", missing}}),
            (json{{"success", false}, {"error", "Project root does not exist: " + missing}}));
  EXPECT_EQ(ask("get-session")["session"], nullptr);
  EXPECT_EQ(ask("start-session", {{"projectRoot", ""}}),
            (json{{"success", false}, {"error", "Project root does not exist: "}}));

  {
    kit::ScopedEnv env;
    env.set("PATH", (root.path() / "empty-bin").string());
    EXPECT_EQ(ask("start-session", {{"projectRoot", a.string()}}),
              (json{{"success", false}, {"error", "Failed to spawn claude CLI. Is it installed and in PATH?"}}));
  }
  EXPECT_EQ(ask("get-session")["session"], nullptr);
  EXPECT_FALSE(state->claude_code->is_active());
}

TEST_F(AgentSessionTest, ResumeIdsGoLastOnTheCommandLine) {
  const auto quiet = project("q", "cat > /dev/null\n");
  const std::vector<std::string> base = {"--print", "--output-format", "stream-json", "--input-format",
                                         "stream-json", "--permission-mode", "acceptEdits", "--verbose"};
  struct Case {
    json session_id;
    std::vector<std::string> tail;
  };
  std::size_t runs = 0;
  for (const Case& c : {Case{"resume-1", {"--resume", "resume-1"}}, Case{"", {"--resume", ""}},
                        Case{nullptr, {}}, Case{42, {}}}) {
    ++runs;
    const json reply = ask("start-session", {{"projectRoot", quiet.string()}, {"sessionId", c.session_id}});
    ASSERT_EQ(reply["success"], true) << reply.dump();
    std::vector<std::string> expected = base;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    ASSERT_TRUE(kit::eventually([&] { return bin.calls("claude").size() == runs; }));
    EXPECT_EQ(bin.calls("claude").back(), expected) << c.session_id.dump();
    const std::string id = reply["session"]["sessionId"];
    if (c.session_id.is_string()) {
      EXPECT_EQ(id, c.session_id.get<std::string>());
    } else {
      EXPECT_EQ(id.size(), 36u) << id;  // a fresh id
    }
    ask("stop-session");
  }
}

// The resume id goes on the agent's command line: one shaped as an option (or anything but a
// session id) is refused before anything is started, and the running session stays.
TEST_F(AgentSessionTest, AResumeIdThatIsNoSessionIdIsRefused) {
  const auto quiet = project("q", "cat > /dev/null\n");
  ASSERT_EQ(ask("start-session", {{"projectRoot", quiet.string()}})["success"], true);
  ASSERT_TRUE(kit::eventually([&] { return bin.calls("claude").size() == 1; }));
  const std::string running = ask("get-session")["session"]["sessionId"];
  for (const char* id : {"--dangerously-skip-permissions", "-p", "a b", "x\n--verbose", "../x", "a/b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ask("start-session", {{"projectRoot", quiet.string()}, {"sessionId", id}}),
              (json{{"success", false},
                    {"error", "Invalid sessionId: a session id is letters, digits, '.', '_' and '-', and does not "
                              "begin with '-'"}}));
  }
  EXPECT_EQ(bin.calls("claude").size(), 1u);
  EXPECT_EQ(ask("get-session")["session"]["sessionId"], running);
  ask("stop-session");
}

TEST_F(AgentSessionTest, RequestErrorsAndTheProjectContext) {
  struct Case {
    std::string action;
    json data;
    json expected;
  };
  const std::vector<Case> cases = {
      {"start-session", {{"projectRoot", 42}}, {{"err", "Missing projectRoot"}}},
      {"send-message", json::object(), {{"err", "Missing message content"}}},
      {"send-message", {{"message", "hi"}}, {{"success", false}, {"error", "No active Claude Code session"}}},
      {"answer-question", {{"answer", "yes"}}, {{"err", "Missing requestId"}}},
      {"answer-question", {{"requestId", "r-1"}}, {{"err", "Missing answer"}}},
      {"answer-question", {{"requestId", "r-1"}, {"answer", "yes"}},
       {{"success", false}, {"error", "No active Claude Code session"}}},
      {"stop-session", nullptr, {{"success", true}}},
      {"Start-Session", json::object(), {{"err", "Unknown claude-code action: Start-Session"}}},
      {"project-context", {{"repoOrigin", "github.com/acme/app"}, {"includeTeamIntents", true}, {"maxTeamIntents", 5}},
       {{"success", true}, {"activeIntentId", nullptr}, {"hasActiveIntent", false}, {"teamIntents", json::array()},
        {"recentDecisions", json::array()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.action, c.data), c.expected) << c.action << " " << c.data.dump();

  // The intent lookup is keyed by the agent id when the request names one, else the client id.
  std::vector<std::pair<std::string, std::string>> asked;
  state->agent_links.active_intent_for = [&](const std::string& origin, const std::string& key) {
    asked.emplace_back(origin, key);
    return key == "agent-7" ? std::optional<std::string>("intent-9") : std::nullopt;
  };
  json request = {{"domain", "claude-code"}, {"action", "project-context"}, {"quv", "vscode-1"},
                  {"data", {{"repoOrigin", "github.com/acme/app"}, {"_agentId", "agent-7"}}}};
  json reply = json::parse(*state->handle_message(request.dump()));
  EXPECT_EQ(reply["data"]["activeIntentId"], "intent-9");
  EXPECT_EQ(reply["data"]["hasActiveIntent"], true);
  request["data"]["_agentId"] = "";
  reply = json::parse(*state->handle_message(request.dump()));
  EXPECT_EQ(reply["data"]["activeIntentId"], nullptr);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"github.com/acme/app", "agent-7"},
                                                                    {"github.com/acme/app", "vscode-1"}}));
}

}  // namespace
