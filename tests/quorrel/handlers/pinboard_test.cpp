// The knowledge board over the socket: pins, checks, renames, subjects, and the stopped answers
// read from the capture logs.
#include "quorrel/handlers/board_socket.hpp"

namespace {

using nlohmann::json;
using board_socket::BoardOverSocket;
using quorrel::state::QuorrelState;

// Takes one board from pin to unpin. The steps build on each other: the ids come from the first
// reply, and later checks depend on the marks and the subject that earlier steps left behind.
TEST_F(BoardOverSocket, PinCheckRenameSubjectAndUnpin) {
  const json board = data("pinboard", "pin",
                          {{"markdown", "# Plan\n\n- [ ] Add the form\n- [ ] Wire the API\n\n```\nmake test\n```\n"},
                           {"agent", {{"sessionId", "s1"}}},
                           {"intent", {{"id", "i1"}, {"title", "Login"}}}});
  const std::string id = board["id"];
  // The heading becomes a section that takes in all that follows it: two checklist items and the
  // fenced block make three children.
  ASSERT_EQ(board["nodes"].size(), 1u);
  const json section = board["nodes"][0];
  EXPECT_EQ(section["kind"], "section");
  ASSERT_EQ(section["children"].size(), 3u);
  // A fenced block becomes a paragraph with empty text and its lines in content. The id is copied
  // from the reply itself, so the comparison pins down the other fields and the absence of extra
  // ones.
  EXPECT_EQ(section["children"][2], (json{{"content", {"make test"}}, {"dimmed", false}, {"done", false},
                                          {"id", section["children"][2]["id"]}, {"kind", "paragraph"}, {"text", ""}}));
  EXPECT_EQ(board["provenance"]["intent"], (json{{"id", "i1"}, {"title", "Login"}}));
  EXPECT_FALSE(board["provenance"].contains("subject"));

  const std::string first = section["children"][0]["id"];
  const std::string second = section["children"][1]["id"];
  const std::string code = section["children"][2]["id"];
  json after = data("pinboard", "set-done", {{"boardId", id}, {"nodeId", first}, {"done", true}});
  // A section counts as done only when its children are. One of three is marked here; the section
  // turns true after the last one, and that is the code paragraph, so paragraphs count as well as
  // checklist items.
  EXPECT_FALSE(after["nodes"][0]["done"].get<bool>());
  data("pinboard", "set-done", {{"boardId", id}, {"nodeId", second}, {"done", true}});
  // The array form of the request, in the record's key order.
  after = data("pinboard", "set-done", json::array({id, code, true}));
  EXPECT_TRUE(after["nodes"][0]["done"].get<bool>());
  after = data("pinboard", "set-dim", {{"boardId", id}, {"nodeId", section["id"]}, {"dimmed", true}});
  // Dimming the section reaches its children and leaves their done mark alone.
  EXPECT_TRUE(after["nodes"][0]["children"][1]["dimmed"].get<bool>());
  EXPECT_TRUE(after["nodes"][0]["children"][1]["done"].get<bool>());

  EXPECT_EQ(err("pinboard", "set-done", {{"boardId", id}, {"nodeId", "nope"}, {"done", false}}),
            "pinboard node not found: nope");
  // The node id is a real one here, so the message shows that the board is looked up before the
  // node.
  EXPECT_EQ(err("pinboard", "set-done", {{"boardId", "b?"}, {"nodeId", first}, {"done", false}}),
            "pinboard board not found: b?");
  // A string is not converted to a boolean, even when it spells one.
  EXPECT_EQ(err("pinboard", "set-done", {{"boardId", id}, {"nodeId", first}, {"done", "true"}}),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(err("pinboard", "rename", {{"boardId", id}}), "missing field `subject`");
  // An empty subject is accepted and stored as "", unlike a missing field, which is an error. From
  // here on the subject key exists in the provenance.
  EXPECT_EQ(data("pinboard", "rename", {{"boardId", id}, {"subject", ""}})["provenance"]["subject"], "");

  // Without a model key the subject fails and the board keeps its subject.
  EXPECT_NE(err("pinboard", "gen-subject", {{"boardId", id}}).find("task 'pinboard'"), std::string::npos);
  ASSERT_TRUE(state->api->save_anthropic_api_key("sk-test").ok());
  // The replies are used up in order: the first gen-subject call gets the 400 and the second gets
  // the usable answer.
  provider.on("POST", "/v1/messages",
              std::vector<kit::Reply>{
                  kit::Reply(400, "{\"error\":{\"message\":\"bad\"}}"),
                  kit::Reply::json(200, {{"content", {{{"type", "text"}, {"text", "\"Login form plan\"\nIt covers..."}}}},
                                         {"stop_reason", "end_turn"},
                                         {"usage", {{"input_tokens", 5}, {"output_tokens", 4}}}})});
  EXPECT_EQ(err("pinboard", "gen-subject", {{"boardId", id}}), "pinboard: subject LLM call failed");
  // The failed call leaves the empty subject that rename stored.
  EXPECT_EQ(data("pinboard", "list")["boards"][0]["provenance"]["subject"], "");
  const json subjected = data("pinboard", "gen-subject", {{"boardId", id}});
  // Only the first line of the model's text is kept, without its quotes: "Login form plan", and
  // not the "It covers..." line below it.
  EXPECT_EQ(subjected["provenance"]["subject"], "Login form plan");
  // Index 0 is the request answered with 400, so index 1 is the one that produced the subject.
  const json sent = provider.requests_for("POST", "/v1/messages").at(1).json();
  EXPECT_EQ(sent["max_tokens"], 64);
  EXPECT_EQ(sent["model"], "claude-haiku-4-5");
  // This pins the byte length of the system prompt, so an edit that changes the length has to
  // change the number too.
  EXPECT_EQ(sent["system"].get<std::string>().size(), 295u);
  // The board is flattened to one line for each node, without the heading mark, the checkboxes or
  // the code fence.
  EXPECT_EQ(sent["messages"][0]["content"],
            "Pinned answer:\n\nPlan\nAdd the form\nWire the API\nmake test\n\nSubject:");
  EXPECT_EQ(err("pinboard", "gen-subject", {{"boardId", "missing"}}), "pinboard board not found: missing");
  // Still two requests: the 400 was not tried again, and the unknown board failed before the model
  // was asked.
  EXPECT_EQ(provider.requests_for("POST", "/v1/messages").size(), 2u);

  const json listed = data("pinboard", "list");
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["boards"][0], subjected);
  EXPECT_EQ(data("pinboard", "unpin", {{"boardId", id}}), (json{{"boardId", id}, {"removed", true}}));
  // Removing a board that is already gone is no error; only removed tells the two cases apart.
  EXPECT_EQ(data("pinboard", "unpin", {{"boardId", id}}), (json{{"boardId", id}, {"removed", false}}));
  EXPECT_EQ(data("pinboard", "list"), (json{{"boards", json::array()}, {"count", 0}}));
  EXPECT_EQ(err("pinboard", "delete"), "Unknown pinboard action: delete");
}

TEST_F(BoardOverSocket, StoppedAnswersComeFromTheCaptureLogs) {
  // The log folder does not exist yet, which gives an empty list and no error.
  EXPECT_EQ(data("pinboard", "list-stopped-answers"), (json{{"answers", json::array()}, {"count", 0}}));
  const auto folder = home.path() / ".velk-code" / "thoughts" / "active";
  std::filesystem::create_directories(folder);
  // The temporary stream is closed at the end of the statement, so both lines are on disk before
  // the request reads them.
  std::ofstream(folder / "session-abc.jsonl")
      << "{\"turn\":1,\"ts\":\"2026-01-01T00:00:01Z\",\"content\":\"first\"}\n"
      << "{\"turn\":2,\"ts\":\"2026-01-01T00:00:02Z\",\"cwd\":\"/w\",\"content\":\"final answer\"}\n";
  const json answers = data("pinboard", "list-stopped-answers");
  // One log gives one answer, taken from its last turn: turn 2 with its own ts and cwd, and
  // nothing of turn 1. The session id is the file name without "session-" and ".jsonl", and a text
  // this short is its own preview.
  EXPECT_EQ(answers, (json{{"answers",
                            {{{"content", "final answer"}, {"cwd", "/w"}, {"preview", "final answer"},
                              {"sessionId", "abc"}, {"ts", "2026-01-01T00:00:02Z"}, {"turn", 2}}}},
                           {"count", 1}}));
}

}  // namespace
