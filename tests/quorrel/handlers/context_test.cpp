// The context domain over the socket: the requests an editor sends about its selection.
#include "quorrel/handlers/board_socket.hpp"

namespace {

using nlohmann::json;
using board_socket::BoardOverSocket;
using quorrel::state::QuorrelState;

// Replays a table of selection requests against one action and compares whole replies, so a field
// too many fails as surely as a wrong one. The requests after the table check how the domain
// refuses bad values and unknown actions.
TEST_F(BoardOverSocket, EditorContextRequests) {
  struct Case {
    json data;
    json want;
  };
  const Case cases[] = {
      {{{"fpath", "/w/app/src/a.ts"}, {"projectRoot", "/w/app"}, {"origin", "o"}, {"lineNumber", 12}},
       {{"assigned", false}, {"filePath", "src/a.ts"}, {"intentIds", json::array()}, {"lineNumber", 12}}},
      {{{"fpath", "/w/app/src/a.ts"}, {"projectRoot", "/w/app/"}, {"origin", "o"}, {"lineNumber", 1}},
       {{"assigned", false}, {"filePath", "src/a.ts"}, {"intentIds", json::array()}, {"lineNumber", 1}}},
      {{{"fpath", "/w/app/src/a.ts"}, {"projectRoot", "/w/app"}, {"lineNumber", 1}},
       {{"assigned", false}, {"filePath", "/w/app/src/a.ts"}, {"intentIds", json::array()}, {"lineNumber", 1}}},
      // A sibling folder whose name begins with the root's is not inside it.
      {{{"fpath", "/w/app2/x.ts"}, {"projectRoot", "/w/app"}, {"origin", "o"}, {"lineNumber", 1}},
       {{"assigned", false}, {"filePath", "/w/app2/x.ts"}, {"intentIds", json::array()}, {"lineNumber", 1}}},
      {{{"fpath", "f"}, {"selections", {{{"active", {{"line", 9}, {"character", 0}}},
                                          {"anchor", {{"line", 9}, {"character", 0}}},
                                          {"end", {{"line", 9}, {"character", 0}}},
                                          {"start", {{"line", 9}, {"character", 0}}}}}}},
       {{"assigned", false}, {"filePath", "f"}, {"intentIds", json::array()}, {"lineNumber", 10}}},
      {{{"fpath", "f"}, {"selections", json::array()}},
       {{"assigned", false}, {"error", "Missing line number"}, {"filePath", "f"}, {"intentIds", json::array()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(data("context", "select-lines", c.data), c.want) << c.data.dump();
  // rfind with position 0 is a prefix test, so the rest of the message may change.
  EXPECT_EQ(err("context", "select-lines", {{"fpath", "f"}, {"lineNumber", -1}}).rfind("invalid value", 0), 0u);
  EXPECT_EQ(data("context", "apply", {{"fpath", "f"}, {"selections", json::array()}, {"op", "del"}}),
            (json{{"status", "ok"}}));
  EXPECT_EQ(err("context", "apply", {{"fpath", "f"}, {"selections", json::array()}}), "missing field `op`");
  // Only "del" is shown to be accepted; a near synonym is an error.
  EXPECT_NE(err("context", "apply", {{"fpath", "f"}, {"selections", json::array()}, {"op", "remove"}}), "");
  // Even a bare number as data gets the plain ok.
  EXPECT_EQ(data("context", "open-rel", 42), (json{{"status", "ok"}}));
  EXPECT_EQ(err("context", "close"), "Unknown context action: close");
}

}  // namespace
