// Tests of the pinboard: Markdown to node tree, ids, checks, storage and stopped answers.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/temp_dir.hpp"
#include "quorrel/services/pinboard/pinboard.hpp"
#include "support/record.hpp"

namespace {

using nlohmann::json;
namespace pb = quorrel::services::pinboard;

// A compact picture of a node tree: kind letter, text, done mark, content and children.
std::string shape(const std::vector<pb::PinNode>& nodes) {
  // The string built so far also tells whether a separator is due, so the first node of each level
  // gets no leading space.
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += " ";
    out += n.kind == pb::NodeKind::section ? "S:" : n.kind == pb::NodeKind::list_item ? "L:" : "P:";
    out += n.text;
    if (n.done) out += "(x)";
    for (const auto& c : n.content) out += "{" + c + "}";
    // Each level is drawn by the same function, so brackets nest as the tree does: S:A[P:para
    // S:B[L:x]] is a section holding a paragraph and a subsection.
    if (!n.children.empty()) out += "[" + shape(n.children) + "]";
  }
  return out;
}

TEST(PinboardMarkdown, BuildsSectionsParagraphsAndListItems) {
  struct Case {
    const char* markdown;
    const char* want;
  };
  // Tables, HTML blocks and rules make no node. A heading goes under the nearest shallower one,
  // even when levels are skipped, and "# C" closes both A and B. A code block becomes content of
  // its list item, or of a paragraph without text when it stands alone; an empty one makes
  // nothing. An empty list item still makes a node, and its neighbour keeps its place.
  const Case cases[] = {
      {"", ""},
      {"| a | b |\n|---|---|\n| 1 | 2 |\n", ""},
      {"<div>\nhtml\n</div>\n", ""},
      {"---\n", ""},
      {"Intro\n\n# A\n\npara\n\n## B\n\n- x\n\n# C\n", "P:Intro S:A[P:para S:B[L:x]] S:C"},
      {"# A\n\n### deep\n\ntext\n", "S:A[S:deep[P:text]]"},
      {"- [x] done\n- [ ] open\n- plain\n", "L:done(x) L:open L:plain"},
      {"- parent\n  - child one\n  - child two\n", "L:parent[L:child one L:child two]"},
      {"- item\n\n  ```\n  line 1\n    line 2\n  ```\n", "L:item{line 1\n  line 2}"},
      {"```js\n  let a = 1;\n\n```\n", "P:{let a = 1;}"},
      {"```\n```\n", ""},
      {"-\n- b\n", "L: L:b"},
      {"first line\nsecond `code` and [a link](http://x.test)\n", "P:first line second code and a link"},
      {"> quoted *text*\n", "P:quoted text"},
      {"- First.\n\n  Second.\n", "L:First.Second."},
      {"#\n\nbody\n", "S:[P:body]"},
      {"Fish &amp; chips &#x263A;\n", "P:Fish & chips \xE2\x98\xBA"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(pb::parse_markdown(c.markdown)), c.want) << c.markdown;
}

// Boards are copied and written level by level: lists nested deeper than 32 levels keep 32 as a
// tree, and every deeper item joins the deepest kept list in document order.
TEST(PinboardMarkdown, ListsDeeperThanThirtyTwoLevelsAreFlattened) {
  // Follows the tree down as long as a level holds a single node with children, counting the steps
  // in depth. It stops at the first level with several nodes or with a leaf. The result points
  // into the given nodes, so they must outlive its use.
  const auto deepest = [](const std::vector<pb::PinNode>& nodes, int& depth) {
    const std::vector<pb::PinNode>* level = &nodes;
    depth = 0;
    while (level->size() == 1 && !(*level)[0].children.empty()) {
      level = &(*level)[0].children;
      ++depth;
    }
    return level;
  };
  std::string indented;
  // Makes i0 to i34, each indented two spaces more than the one before. i32 sits 32 steps down, so
  // i33 and i34, which would lie deeper, must join it in the same list.
  for (int i = 0; i < 35; ++i) indented += std::string(i * 2, ' ') + "- [x] i" + std::to_string(i) + "\n";
  // Seventy spaces is the column where the text of i34 begins (68 for its indent, 2 for the
  // marker), so the code block belongs to i34 and has to stay with it after flattening.
  indented += std::string(70, ' ') + "```\n" + std::string(70, ' ') + "code\n" + std::string(70, ' ') + "```\n";
  // An item at the margin shows that the flattening ends with the deep list and the next item is
  // again at the top.
  indented += "- after\n";
  const auto nodes = pb::parse_markdown(indented);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(shape({nodes[1]}), "L:after");
  int depth = 0;
  // The temporary vector lives until the whole expression ends, so the returned pointer is still
  // valid while shape() reads it.
  EXPECT_EQ(shape(*deepest({nodes[0]}, depth)), "L:i32(x) L:i33(x) L:i34(x){code}");
  EXPECT_EQ(depth, 32);

  // "- - - … x": one line, a list in a list 200,000 times.
  std::string line;
  for (int i = 0; i < 200000; ++i) line += "- ";
  line += "x";
  // Kept in a variable because the pointer in the next line leads into it.
  const auto flat = pb::parse_markdown(line);
  const auto* last = deepest(flat, depth);
  EXPECT_EQ(depth, 32);
  // One item stays on each of the 32 upper levels, and the other 199,968 stand side by side in the
  // deepest list.
  ASSERT_EQ(last->size(), 200000u - 32);
  EXPECT_EQ(last->back().text, "x");
}

TEST(PinboardMarkdown, NodeIdsDependOnPositionAndNormalisedTextOnly) {
  const char* md = "# Plan\n\n- Add the login form\n- Wire the API\n";
  // One input is pinned twice, to separate what belongs to the pin from what follows from the
  // text.
  pb::PinInput input{md, {"s1"}, std::nullopt, std::nullopt};
  const pb::Board a = pb::create_board(input).value();
  const pb::Board b = pb::create_board(input).value();
  // Each pin gets a board id of its own, while the node ids below are equal for equal Markdown.
  EXPECT_NE(a.id, b.id);
  ASSERT_EQ(a.nodes.size(), 1u);
  ASSERT_EQ(a.nodes[0].children.size(), 2u);
  EXPECT_EQ(a.nodes[0].id, b.nodes[0].id);
  EXPECT_EQ(a.nodes[0].children[1].id, b.nodes[0].children[1].id);
  // A node id is 16 lower-case hexadecimal digits.
  EXPECT_EQ(a.nodes[0].id.size(), 16u);
  EXPECT_EQ(a.nodes[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Letter case (Unicode too) and white space do not change an id; a word or a position does.
  EXPECT_EQ(pb::node_id("0.1", "Wire  the\tAPI"), a.nodes[0].children[1].id);
  // The bytes are the UTF-8 forms of a capital and a small e with an acute accent, so folding
  // ASCII letters alone would not pass.
  EXPECT_EQ(pb::node_id("0", "\xC3\x89QUIPE"), pb::node_id("0", "\xC3\xA9quipe"));
  // The position is a path of indexes from zero: "0.1" is the second child of the first node, here
  // "Wire the API". This line changes a word and the next one changes the position.
  EXPECT_NE(pb::node_id("0.1", "Wire the UI"), a.nodes[0].children[1].id);
  EXPECT_NE(pb::node_id("0.0", "Wire the API"), a.nodes[0].children[1].id);

  const json stored = a.to_json();
  // The comparison covers the whole object, so nothing may be written for the optional values that
  // the input left out.
  EXPECT_EQ(stored["provenance"], (json{{"agent", {{"sessionId", "s1"}}}, {"pinnedAt", a.provenance.pinned_at}}));
  EXPECT_NE(a.provenance.pinned_at.find("+00:00"), std::string::npos);
  // A node without content and children is written without those keys.
  EXPECT_EQ(stored["nodes"][0]["children"][0].size(), 5u);
}

TEST(PinboardMarkdown, PinnedAtWritesOnlyTheFractionDigitsThatAreNeeded) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 3 / 4} + hours(5) + minutes(6) + seconds(7);
  EXPECT_EQ(pb::pinned_at_text(base), "2026-03-04T05:06:07+00:00");
  // Fraction digits come in groups of three: 120 ms is written .120 with its final zero, 5
  // microseconds take six digits and 7 nanoseconds take nine.
  EXPECT_EQ(pb::pinned_at_text(base + milliseconds(120)), "2026-03-04T05:06:07.120+00:00");
  EXPECT_EQ(pb::pinned_at_text(base + microseconds(5)), "2026-03-04T05:06:07.000005+00:00");
  EXPECT_EQ(pb::pinned_at_text(base + nanoseconds(7)), "2026-03-04T05:06:07.000000007+00:00");
}

// A section with two leaves under a top section: 0 [0.0 [a, b], c].
std::vector<pb::PinNode> tree() {
  auto leaf = [](const char* id) {
    pb::PinNode n;
    n.id = id;
    n.kind = pb::NodeKind::list_item;
    return n;
  };
  pb::PinNode inner;
  inner.id = "inner";
  inner.kind = pb::NodeKind::section;
  // The tree is built from the leaves up, because the braces copy the nodes. A child added to
  // inner after it was put into top would be missing from the tree.
  inner.children = {leaf("a"), leaf("b")};
  pb::PinNode top;
  top.id = "top";
  top.kind = pb::NodeKind::section;
  top.children = {inner, leaf("c")};
  return {top};
}

TEST(PinboardActions, ChecksRollUpAndDimmingStaysOnItsSubtree) {
  auto nodes = tree();
  // apply_done reports whether the id was found. Every change here is followed by recompute_rollup
  // before the marks of the sections are looked at.
  ASSERT_TRUE(pb::apply_done(nodes, "a", true));
  pb::recompute_rollup(nodes);
  // One of two leaves is done, so the section stays open; after b it closes, and top still waits
  // for c.
  EXPECT_FALSE(nodes[0].children[0].done);
  ASSERT_TRUE(pb::apply_done(nodes, "b", true));
  pb::recompute_rollup(nodes);
  EXPECT_TRUE(nodes[0].children[0].done);
  EXPECT_FALSE(nodes[0].done);
  ASSERT_TRUE(pb::apply_done(nodes, "c", true));
  pb::recompute_rollup(nodes);
  EXPECT_TRUE(nodes[0].done);

  // Unchecking a leaf unchecks every ancestor; checking a section checks its subtree.
  ASSERT_TRUE(pb::apply_done(nodes, "a", false));
  pb::recompute_rollup(nodes);
  EXPECT_FALSE(nodes[0].children[0].done);
  EXPECT_FALSE(nodes[0].done);
  ASSERT_TRUE(pb::apply_done(nodes, "top", true));
  pb::recompute_rollup(nodes);
  // Leaf a was unchecked a moment ago, so this shows that checking top reaches down two levels.
  EXPECT_TRUE(nodes[0].children[0].children[0].done);

  // Dimming goes down to leaf b but neither up to top nor across to c. Unlike done marks, it needs
  // no roll-up.
  ASSERT_TRUE(pb::set_dim(nodes, "inner", true));
  EXPECT_TRUE(nodes[0].children[0].children[1].dimmed);
  EXPECT_FALSE(nodes[0].dimmed);
  EXPECT_FALSE(nodes[0].children[1].dimmed);

  // The written form serves as a snapshot: an unknown id must give false and leave every mark as
  // it was.
  const auto before = pb::Board{"b", {}, nodes}.to_json();
  EXPECT_FALSE(pb::apply_done(nodes, "nope", true));
  EXPECT_FALSE(pb::set_dim(nodes, "nope", true));
  EXPECT_EQ(pb::Board({"b", {}, nodes}).to_json(), before);
}

TEST(PinboardActions, PlainTextAndSubjectCleaning) {
  pb::PinNode code;
  code.content = {"let a = 1;"};
  pb::PinNode item;
  item.text = "Item";
  item.children = {code};
  // Text and content are written one to a line, parents before children. The child has no text of
  // its own, and no blank line is written for it.
  EXPECT_EQ(pb::board_plain_text({item}), "Item\nlet a = 1;\n");

  struct Case {
    std::string raw;
    std::string want;
  };
  const std::string long_line(100, 'x');
  // Eighty two-byte letters make 160 bytes. They come back whole, so the limit of 80 counts
  // characters, whereas the 100 letters x are cut to 80.
  const std::string accented = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xC3\xA9";
    return s;
  }();
  // Only the first line is used, with the carriage return dropped. Spaces and both sorts of quotes
  // are then taken off the ends in any mixture, so a line made only of these ends up empty.
  const Case cases[] = {
      {"  \"Login form plan\"\nBecause the answer is about...", "Login form plan"},
      {"'Cache layout'", "Cache layout"},
      {"\"'  quoted twice '\"\r\nmore", "quoted twice"},
      {"", ""},
      {" \" ' \" ", ""},
      {long_line, std::string(80, 'x')},
      {accented, accented},
  };
  for (const auto& c : cases) EXPECT_EQ(pb::clean_subject(c.raw), c.want) << c.raw;
}

// A board with one node, where only the board id varies, so that order, count and replacement can
// be checked by id.
pb::Board sample_board(const std::string& id) {
  pb::Board b;
  b.id = id;
  b.provenance.agent.session_id = "s";
  b.provenance.pinned_at = "2026-01-01T00:00:00+00:00";
  pb::PinNode n;
  n.id = "n1";
  n.text = "x";
  b.nodes = {n};
  return b;
}

TEST(PinboardStorage, ValueOperationsOverTheStoreRoot) {
  // The root starts without a "pinboards" key: listing and removing cope with that, and the first
  // upsert adds it.
  json root = json::object();
  EXPECT_TRUE(pb::list_board_values(root).empty());
  EXPECT_FALSE(pb::remove_board_value(root, "b1"));
  ASSERT_TRUE(pb::upsert_board_value(root, sample_board("b2")).ok());
  ASSERT_TRUE(pb::upsert_board_value(root, sample_board("b1")).ok());
  // Listed by id, whatever the order of saving.
  auto listed = pb::list_board_values(root);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "b1");

  // A node of an unknown kind spoils its board only; it can still be removed.
  root["pinboards"]["b0"] = sample_board("b0").to_json();
  // "table" is not a node kind, so this board can no longer be read.
  root["pinboards"]["b0"]["nodes"][0]["kind"] = "table";
  // The two are b1 and b2. The damaged b0 is left out without failing the whole list.
  EXPECT_EQ(pb::list_board_values(root).size(), 2u);
  EXPECT_FALSE(pb::get_board_value(root, "b0"));
  EXPECT_TRUE(pb::remove_board_value(root, "b0"));

  // A stored node with only the required keys reads with the defaults.
  root["pinboards"]["b3"] = {{"id", "b3"},
                             {"provenance", {{"agent", {{"sessionId", "s"}}}, {"pinnedAt", "t"}, {"subject", nullptr}}},
                             {"nodes", {{{"id", "n"}, {"kind", "paragraph"}, {"text", "t"}}}}};
  auto read = pb::get_board_value(root, "b3");
  ASSERT_TRUE(read);
  // A stored null for the subject reads as no subject.
  EXPECT_FALSE(read->provenance.subject);
  EXPECT_FALSE(read->nodes[0].done);
  // Writing the node again spells out the two defaults, dimmed and done.
  EXPECT_EQ(read->to_json()["nodes"][0], (json{{"dimmed", false}, {"done", false}, {"id", "n"}, {"kind", "paragraph"}, {"text", "t"}}));

  // Where the container has the wrong type, saving is refused instead of overwriting it, while
  // listing and removing act as if nothing were stored.
  json array_root = {{"pinboards", json::array()}};
  auto refused = pb::upsert_board_value(array_root, sample_board("b1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "`pinboards` is not a JSON object");
  EXPECT_TRUE(pb::list_board_values(array_root).empty());
  EXPECT_FALSE(pb::remove_board_value(array_root, "b1"));
  json not_object = json::array();
  EXPECT_EQ(pb::upsert_board_value(not_object, sample_board("b1")).error().message(),
            "storage root is not a JSON object");

  auto bad_input = support::record::read<pb::PinInput>(json{{"agent", {{"sessionId", "s"}}}});
  ASSERT_FALSE(bad_input.ok());
  EXPECT_EQ(bad_input.error().message(), "missing field `markdown`");
}

// The settings store is written whole on every change: one pin and all boards together are
// bounded, with an error that says so.
TEST(PinboardStorage, PinsAndBoardsAreBounded) {
  // Each line has 4 bytes, so the loop stops at the first size above 32000: 32004 bytes, or 8001
  // items. That is one item too many yet far below the size limit, so the count alone is at fault.
  std::string items;
  while (items.size() <= pb::MAX_BOARD_NODES * 4) items += "- a\n";
  std::string nested;
  // 200,000 markers of 2 bytes and the x make 400,001 bytes. The text breaks the item limit as
  // well, but the error names the size, so the size is checked first.
  for (int i = 0; i < 200000; ++i) nested += "- ";
  nested += "x";
  struct Case {
    std::string name;
    std::string markdown;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"too many items", items, "pinboard markdown has too many items: 8001, at most 8000"},
      {"a list in a list 200,000 times", nested,
       "pinboard markdown is too large: 400001 bytes, at most 131072"},
      {"just over the size", std::string(128 * 1024 + 1, 'x'),
       "pinboard markdown is too large: 131073 bytes, at most 131072"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = pb::create_board(pb::PinInput{c.markdown, {"s"}, std::nullopt, std::nullopt});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), c.error);
  }
  // Exactly 131072 bytes is still accepted. The same board is used below to fill the store.
  auto largest = pb::create_board(pb::PinInput{std::string(128 * 1024, 'x'), {"s"}, std::nullopt, std::nullopt});
  ASSERT_TRUE(largest.ok());

  // Count: past the limit a new board is refused; a stored one can still change.
  json root = json::object();
  // The ids run from b0 to b99, which fills the store to its count of 100.
  for (std::size_t i = 0; i < pb::MAX_BOARDS; ++i)
    ASSERT_TRUE(pb::upsert_board_value(root, sample_board("b" + std::to_string(i))).ok());
  auto full = pb::upsert_board_value(root, sample_board("one-more"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "pinboard is full: 100 boards are pinned; unpin one first");
  // b7 is already stored, so saving it replaces a board and the count does not grow.
  EXPECT_TRUE(pb::upsert_board_value(root, sample_board("b7")).ok());

  // Size: large boards fill the store long before the count does.
  json sized = json::object();
  pb::Board big = *largest;
  const std::size_t each = big.to_json().dump().size();
  std::size_t stored = 0;
  for (;;) {
    // Every round needs a new id, because a repeated one would replace a board instead of adding
    // to the size.
    big.id = "big" + std::to_string(stored);
    auto added = pb::upsert_board_value(sized, big);
    if (!added.ok()) {
      EXPECT_TRUE(added.error().message().starts_with("pinboard is full: the boards would take "))
          << added.error().message();
      break;
    }
    // The loop is meant to end with the refusal above. This stops it if the count limit would come
    // first, since then the size would not be what is tested.
    ASSERT_LT(++stored, pb::MAX_BOARDS);
  }
  // Whole-number division gives the boards that fit completely; the one after them is refused.
  EXPECT_EQ(stored, pb::MAX_STORED_BOARD_BYTES / each);
  // The dump also holds the outer object and the id keys, and 1024 bytes are allowed for them.
  EXPECT_LE(sized.dump().size(), pb::MAX_STORED_BOARD_BYTES + 1024);
}

class StoppedAnswers : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) {
    // Binary mode keeps "\n" and "\r\n" exactly as given. The stream is a temporary, so the file
    // is closed and complete when the statement ends.
    std::ofstream(dir.path() / name, std::ios::binary) << text;
  }
  kit::TempDir dir;
};

TEST_F(StoppedAnswers, TakesTheLastTurnOfEachLogNewestFirst) {
  // Turn 2 is the highest, so the row of turn 1 is dropped and both rows of turn 2 are joined with
  // a blank line between them. The broken line and the row without a turn are passed over, while
  // leading spaces and a carriage return do no harm.
  write("session-a.jsonl",
        "{\"session_id\":\"a\",\"turn\":1,\"ts\":\"2026-01-01T00:00:01Z\",\"content\":\"old\"}\n"
        "not json\n"
        "{\"turn\":2,\"ts\":\"2026-01-01T00:00:02Z\",\"cwd\":\"/w\",\"content\":\"## Plan\\nbody\",\"uuid\":\"u\",\"intent_id\":null}\n"
        "  {\"turn\":2,\"ts\":\"2026-01-01T00:00:05Z\",\"content\":\" second \"}\r\n"
        "{\"content\":\"no turn, never counts\"}\n");
  // Zero is a valid turn, and the session_id in the row wins over the name of the file.
  write("session-b.jsonl", "{\"session_id\":\"real-b\",\"turn\":0,\"ts\":\"2026-01-01T00:00:09Z\",\"content\":\"B\"}\n");
  // Blank last turn, rows without turns, wrong types, two objects on a line: no answer.
  write("session-c.jsonl", "{\"turn\":1,\"content\":\"text\"}\n{\"turn\":2,\"content\":\"   \"}\n");
  // A turn must be a JSON integer: "3" and 3.0 are refused, and so is 4294967296, which is 2 to
  // the power 32 and one past the 32-bit range. Content must be a string.
  write("session-d.jsonl", "{\"content\":\"x\"}\n{\"turn\":\"3\",\"content\":\"x\"}\n{\"turn\":3.0,\"content\":\"x\"}\n"
                           "{\"turn\":4294967296,\"content\":\"x\"}\n{\"turn\":1,\"content\":5}\n"
                           "{\"turn\":1,\"content\":\"x\"}{\"turn\":1}\n");
  // This file has the wrong extension and the next one the wrong prefix; a log is named
  // session-*.jsonl.
  write("session-e.json", "{\"turn\":1,\"content\":\"ignored\"}\n");
  write("other-f.jsonl", "{\"turn\":1,\"content\":\"ignored\"}\n");

  const auto answers = pb::list_stopped_answers(dir.path());
  ASSERT_EQ(answers.size(), 2u);
  // Its time, second 9, is later than second 5 of the other answer, so it comes first.
  EXPECT_EQ(answers[0].session_id, "real-b");
  EXPECT_FALSE(answers[0].cwd);
  // The time is that of the later row, cwd comes from the row that has one, and the preview is the
  // first line without its heading marks.
  EXPECT_EQ(answers[1].to_json(), (json{{"sessionId", "a"},
                                        {"turn", 2},
                                        {"ts", "2026-01-01T00:00:05Z"},
                                        {"cwd", "/w"},
                                        {"preview", "Plan"},
                                        {"content", "## Plan\nbody\n\n second "}}));
  // A directory that does not exist gives an empty list, not an error.
  EXPECT_TRUE(pb::list_stopped_answers(dir.path() / "missing").empty());
}

TEST_F(StoppedAnswers, ALinkAtALogsNameIsNotRead) {
  kit::TempDir elsewhere;
  std::ofstream(elsewhere.path() / "notes.jsonl") << "{\"turn\":1,\"content\":\"private notes\"}\n";
  // The link's name fits the pattern and its target holds a valid row, so only its being a link
  // can keep it out.
  std::filesystem::create_symlink(elsewhere.path() / "notes.jsonl", dir.path() / "session-x.jsonl");
  // An ordinary log beside the link is still read, and a row without a time is enough for an
  // answer.
  write("session-y.jsonl", "{\"turn\":1,\"content\":\"own\"}\n");
  const auto answers = pb::list_stopped_answers(dir.path());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].content, "own");
}

}  // namespace
