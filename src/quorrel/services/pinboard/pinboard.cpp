// Pinned answer boards: records, store operations, node actions, subjects, stopped answers.
#include "quorrel/services/pinboard/pinboard.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "support/fs.hpp"
#include "support/lines.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::pinboard {

using nlohmann::json;
namespace record = support::record;

// ---- records ---------------------------------------------------------------------------

const record::Spec& AgentRef::record_spec() {
  using R = AgentRef;
  // Built on the first call and kept for the whole process. A function-local static is initialised
  // once even when threads race, so the returned reference stays valid.
  static const record::Spec spec{"AgentRef", {record::field<&R::session_id>("sessionId")}};
  return spec;
}

const record::Spec& IntentRef::record_spec() {
  using R = IntentRef;
  static const record::Spec spec{"IntentRef", {record::field<&R::id>("id"), record::field<&R::title>("title")}};
  return spec;
}

const record::Spec& Provenance::record_spec() {
  using R = Provenance;
  static const record::Spec spec{"Provenance",
                                 {record::field<&R::agent>("agent"), record::field<&R::subject>("subject"),
                                  record::field<&R::intent>("intent"), record::field<&R::pinned_at>("pinnedAt")}};
  return spec;
}

const record::Spec& PinNode::record_spec() {
  using R = PinNode;
  // The last four members are marked defaulted because to_json leaves out content and children
  // when they are empty. Without the mark, a leaf node written by this code might not read back.
  static const record::Spec spec{
      "PinNode",
      {record::field<&R::id>("id"), record::field<&R::kind>("kind"), record::field<&R::text>("text"),
       record::field<&R::content>("content", record::defaulted),
       record::field<&R::children>("children", record::defaulted),
       record::field<&R::done>("done", record::defaulted), record::field<&R::dimmed>("dimmed", record::defaulted)}};
  return spec;
}

const record::Spec& Board::record_spec() {
  using R = Board;
  static const record::Spec spec{"Board",
                                 {record::field<&R::id>("id"), record::field<&R::provenance>("provenance"),
                                  record::field<&R::nodes>("nodes")}};
  return spec;
}

const record::Spec& PinInput::record_spec() {
  using R = PinInput;
  static const record::Spec spec{"PinInput",
                                 {record::field<&R::markdown>("markdown"), record::field<&R::agent>("agent"),
                                  record::field<&R::intent>("intent"), record::field<&R::subject>("subject")}};
  return spec;
}

const record::Spec& CaptureRow::record_spec() {
  using R = CaptureRow;
  // Capture logs use snake_case keys, while the board records above use camelCase ones. The
  // strings must match the log, not the rest of this module.
  static const record::Spec spec{
      "CaptureRow",
      {record::field<&R::session_id>("session_id"), record::field<&R::turn>("turn"), record::field<&R::ts>("ts"),
       record::field<&R::cwd>("cwd"), record::field<&R::content>("content")}};
  return spec;
}

json AgentRef::to_json() const { return json{{"sessionId", session_id}}; }

json IntentRef::to_json() const { return json{{"id", id}, {"title", title}}; }

json Provenance::to_json() const {
  // The two optional members are left out when unset rather than written as null, so a reader has
  // to test for the key itself.
  json out{{"agent", agent.to_json()}, {"pinnedAt", pinned_at}};
  if (subject) out["subject"] = *subject;
  if (intent) out["intent"] = intent->to_json();
  return out;
}

namespace {
// These words must stay equal to those in record_variants, which names the same kinds for the
// record layer. If they drift apart, a saved board could stop being readable.
std::string_view kind_text(NodeKind kind) {
  switch (kind) {
    case NodeKind::section: return "section";
    case NodeKind::list_item: return "list_item";
    // The break leads to the final return, which also answers for a value outside the enum, so no
    // path leaves the function without a result.
    case NodeKind::paragraph: break;
  }
  return "paragraph";
}

json nodes_json(const std::vector<PinNode>& nodes) {
  json out = json::array();
  for (const auto& node : nodes) out.push_back(node.to_json());
  return out;
}
}  // namespace

json PinNode::to_json() const {
  json out{{"id", id}, {"kind", kind_text(kind)}, {"text", text}, {"done", done}, {"dimmed", dimmed}};
  if (!content.empty()) out["content"] = content;
  if (!children.empty()) out["children"] = nodes_json(children);
  return out;
}

json Board::to_json() const {
  return json{{"id", id}, {"provenance", provenance.to_json()}, {"nodes", nodes_json(nodes)}};
}

json StoppedAnswer::to_json() const {
  json out{{"sessionId", session_id}, {"turn", turn}, {"ts", ts}, {"preview", preview}, {"content", content}};
  if (cwd) out["cwd"] = *cwd;
  return out;
}

// ---- value-level storage ---------------------------------------------------------------

std::optional<Board> get_board_value(const json& root, const std::string& board_id) {
  // Each level is checked before it is entered, so a root of the wrong shape reads as "no such
  // board". An entry that is there but can't be read as a Board gives the same answer, and callers
  // can't tell the two apart.
  if (!root.is_object()) return std::nullopt;
  auto boards = root.find(STORE_KEY);
  if (boards == root.end() || !boards->is_object()) return std::nullopt;
  auto entry = boards->find(board_id);
  if (entry == boards->end()) return std::nullopt;
  auto board = record::read<Board>(*entry);
  if (!board.ok()) return std::nullopt;
  return std::move(board).value();
}

std::vector<Board> list_board_values(const json& root) {
  std::vector<Board> out;
  if (!root.is_object()) return out;
  auto boards = root.find(STORE_KEY);
  if (boards == root.end() || !boards->is_object()) return out;
  // A JSON object here iterates in key order, so boards come out sorted by id, not by pin time.
  // Unreadable entries are skipped, which keeps one bad board from hiding the others.
  for (const auto& [id, value] : boards->items()) {
    auto board = record::read<Board>(value);
    if (board.ok()) out.push_back(std::move(board).value());
  }
  return out;
}

// Inserts or replaces one board after checking both limits. The new value is assigned last, so a
// refused board leaves the stored boards as they were.
Status upsert_board_value(json& root, const Board& board) {
  if (!root.is_object()) return support::Error("storage root is not a JSON object");
  auto boards = root.find(STORE_KEY);
  if (boards == root.end()) {
    // The lookup is repeated because the iterator from the failed find is the end iterator and
    // doesn't point at the new object.
    root[STORE_KEY] = json::object();
    boards = root.find(STORE_KEY);
  } else if (!boards->is_object()) {
    // A value of another type under the key is reported and left in place, not overwritten.
    return support::make_error("`{}` is not a JSON object", STORE_KEY);
  }
  json value = board.to_json();
  // The size counted is the dumped JSON text of each board value. Keys and the surrounding object
  // are not included, so the limit is close to, but not exactly, the bytes stored.
  std::size_t total = value.dump().size();
  std::size_t others = 0;
  for (const auto& [id, stored] : boards->items()) {
    // The old copy of this board is about to be replaced, so it counts towards neither limit. With
    // 100 boards stored, saving one of them again sees 99 others and passes, while a new id sees
    // 100 and is refused. Entries that can't be read as boards still count here.
    if (id == board.id) continue;
    ++others;
    total += stored.dump().size();
  }
  if (others >= MAX_BOARDS) {
    return support::make_error("pinboard is full: {} boards are pinned; unpin one first", others);
  }
  if (total > MAX_STORED_BOARD_BYTES) {
    return support::make_error(
        "pinboard is full: the boards would take {} bytes, at most {}; unpin one first", total,
        MAX_STORED_BOARD_BYTES);
  }
  (*boards)[board.id] = std::move(value);
  return support::ok_status();
}

bool remove_board_value(json& root, const std::string& board_id) {
  if (!root.is_object()) return false;
  auto boards = root.find(STORE_KEY);
  if (boards == root.end() || !boards->is_object()) return false;
  // The entry is erased by key without being parsed, so a board that get_board_value can't read
  // can still be removed. False means there was nothing to erase.
  return boards->erase(board_id) > 0;
}

// ---- the store -------------------------------------------------------------------------

std::optional<Board> get_board(const storage::StorageCache& store, const std::string& board_id) {
  // The result is a Board held by value, so nothing returned still points into the store's JSON
  // once the read callback has ended.
  return store.read([&](const json& root) { return get_board_value(root, board_id); });
}

std::vector<Board> list_boards(const storage::StorageCache& store) {
  return store.read([](const json& root) { return list_board_values(root); });
}

Status save_board(storage::StorageCache& store, const Board& board) {
  // This replaces the whole board. A caller that reads a board, edits it and saves it here can
  // lose a change made in between; with_board_mut does the three steps in one write callback.
  return store.write([&](json& root) -> Status { return upsert_board_value(root, board); });
}

Result<bool> remove_board(storage::StorageCache& store, const std::string& board_id) {
  return store.write([&](json& root) { return remove_board_value(root, board_id); });
}

Result<std::optional<Board>> with_board_mut(storage::StorageCache& store, const std::string& board_id,
                                            const std::function<bool(Board&)>& change, bool* handed_back) {
  return store.write([&](json& root) -> Result<std::optional<Board>> {
    auto board = get_board_value(root, board_id);
    // The change is not called in this case and handed_back is not touched, so the caller should
    // initialise that variable before the call.
    if (!board) return std::optional<Board>();
    const bool answer = change(*board);
    // The answer is only passed on and does not decide whether the board is written. It is set
    // before the limits are checked, so it can be true even when the call then fails.
    if (handed_back) *handed_back = answer;
    // The board is stored under its own id field, not under board_id, so the change must leave the
    // id alone or a second entry appears. A change that makes the board grow can fail here on the
    // size limit.
    VELK_TRY(upsert_board_value(root, *board));
    return board;
  });
}

// ---- node actions ----------------------------------------------------------------------

void set_subtree_done(PinNode& node, bool done) {
  // The whole subtree gets the same value, overwriting whatever the descendants had. Ancestors are
  // untouched; recompute_rollup is what brings them into line.
  node.done = done;
  for (auto& child : node.children) set_subtree_done(child, done);
}

void set_subtree_dim(PinNode& node, bool dimmed) {
  node.dimmed = dimmed;
  for (auto& child : node.children) set_subtree_dim(child, dimmed);
}

namespace {
// Depth-first search in document order that stops at the first match. If two nodes shared an id,
// only the earlier one would change. False means no node has the id and nothing was modified.
bool apply_first(std::vector<PinNode>& nodes, const std::string& node_id,
                 const std::function<void(PinNode&)>& apply) {
  for (auto& node : nodes) {
    if (node.id == node_id) {
      apply(node);
      return true;
    }
    if (apply_first(node.children, node_id, apply)) return true;
  }
  return false;
}
}  // namespace

bool apply_done(std::vector<PinNode>& nodes, const std::string& node_id, bool done) {
  // Done flags above the node may be stale after this. Dimming has no such rollup, so set_dim
  // leaves nothing to recompute.
  return apply_first(nodes, node_id, [done](PinNode& n) { set_subtree_done(n, done); });
}

bool set_dim(std::vector<PinNode>& nodes, const std::string& node_id, bool dimmed) {
  return apply_first(nodes, node_id, [dimmed](PinNode& n) { set_subtree_dim(n, dimmed); });
}

void recompute_rollup(std::vector<PinNode>& nodes) {
  for (auto& node : nodes) {
    // Children come first, since a parent's flag is derived from theirs and they may be parents
    // themselves.
    recompute_rollup(node.children);
    // Leaves keep their own flag. Without this test all_of over an empty list would be true and
    // every leaf would become done. A parent's own flag is always overwritten: children done and
    // not done give not done.
    if (!node.children.empty()) {
      node.done = std::all_of(node.children.begin(), node.children.end(), [](const PinNode& c) { return c.done; });
    }
  }
}

namespace {
// Appends a node's text, then its content blocks, then its children, each piece ended by a
// newline. Empty texts are skipped so they leave no blank line, but an empty content block does
// leave one.
void walk(const std::vector<PinNode>& nodes, std::string& out) {
  for (const auto& node : nodes) {
    if (!node.text.empty()) {
      out += node.text;
      out += '\n';
    }
    for (const auto& block : node.content) {
      out += block;
      out += '\n';
    }
    walk(node.children, out);
  }
}
}  // namespace

std::string board_plain_text(const std::vector<PinNode>& nodes) {
  std::string out;
  walk(nodes, out);
  return out;
}

// ---- subjects --------------------------------------------------------------------------

const char* const SUBJECT_SYSTEM_PROMPT =
    "You write a very short tab title (a \"subject\") for an assistant answer that a developer has pinned "
    "to track. Output ONLY the subject: a noun phrase of at most 8 words. No quotes, no trailing "
    "punctuation, no preamble, no markdown. Capture the core topic or decision, not the format of the "
    "answer.";

std::string truncate_chars(std::string_view text, std::size_t max) { return support::text::truncate_chars(text, max); }

std::string clean_subject(std::string_view raw) {
  // Trimming comes before the cut at the first newline; otherwise a reply that starts with a blank
  // line would give an empty title.
  std::string_view text = support::text::trim(raw);
  if (auto lf = text.find('\n'); lf != std::string_view::npos) {
    text = text.substr(0, lf);
    // With CRLF line ends the cut leaves the carriage return behind, so it is dropped here.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  // Quotes and blanks around the title, in any nesting, all go: a reply of only quotes and
  // spaces leaves nothing.
  const auto is_quote = [](char c) { return c == '"' || c == '\''; };
  // Starting from npos forces a first pass, and the loop ends when a pass removes nothing. For
  // "␣'Fix cache'␣" with its outer double quotes, the sizes go 15, 13, 9 and then 9 again, which
  // stops it.
  for (std::size_t before = std::string_view::npos; before != text.size();) {
    before = text.size();
    text = support::text::trim(text);
    while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  }
  // The cut comes last, so quotes and blanks don't use up the character limit.
  return truncate_chars(text, SUBJECT_CHARS);
}

Result<std::string> PinboardSubjectService::generate_subject(std::string_view text) const {
  // Blanks are trimmed before the cut so that they don't take up part of the input limit.
  const std::string input = truncate_chars(support::text::trim(text), SUBJECT_INPUT_CHARS);
  auto credentials = api_->resolve_llm_credentials(true, "pinboard");
  if (!credentials.ok()) return credentials.error();
  auto client = inference::analyzer::StoryAnalyzer::from_credentials(*credentials);
  const std::string user = "Pinned answer:\n\n" + input + "\n\nSubject:";
  auto reply = client.call_llm_public(SUBJECT_SYSTEM_PROMPT, user, SUBJECT_MAX_TOKENS);
  // The underlying error is kept as the cause, while a credentials error above is passed on
  // unchanged.
  if (!reply.ok()) return support::Error("pinboard: subject LLM call failed", reply.error());
  // An ok result can still be an empty string, when the reply holds only quotes and blanks, so
  // callers need to handle that.
  return clean_subject(*reply);
}

// ---- stopped answers -------------------------------------------------------------------

std::optional<CaptureRow> read_capture_row(std::string_view line) {
  const std::string_view trimmed = support::text::trim(line);
  // Blank and unreadable lines both give none, which lets the caller skip a damaged line and still
  // use the rest of the log.
  if (trimmed.empty()) return std::nullopt;
  auto row = record::read_text<CaptureRow>(trimmed);
  if (!row.ok()) return std::nullopt;
  return std::move(row).value();
}

namespace {
// Takes the first line that has text left once leading # marks are removed. For "## Plan" followed
// by "Do it" the preview is "Plan", and a line of only # marks is passed over.
std::string preview_of(const std::string& content) {
  support::lines::Reader lines(content);
  while (const auto line = lines.next()) {
    std::string_view t = support::text::trim(*line);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    t = support::text::trim(t);
    if (!t.empty()) return truncate_chars(t, PREVIEW_CHARS);
  }
  // Reached when no line has other text, for example when the content is only # marks; these are
  // then shown as they are.
  return truncate_chars(support::text::trim(content), PREVIEW_CHARS);
}
}  // namespace

std::optional<StoppedAnswer> latest_answer_from_file(const std::filesystem::path& file,
                                                     const std::string& file_session_id) {
  // A capture log is a file of the capture folder itself, never what a link there points to.
  auto read = support::fs::read_beneath(file.parent_path(), file.filename());
  if (!read.ok()) return std::nullopt;
  const std::string text = std::move(read).value();

  std::vector<CaptureRow> rows;
  support::lines::Reader lines(text);
  while (const auto line = lines.next()) {
    if (auto row = read_capture_row(*line)) rows.push_back(std::move(*row));
  }
  // The highest turn is found in a pass of its own, so rows need not be in turn order. Rows
  // without a turn can't set it, and a log with no turn at all has no answer.
  std::optional<std::uint32_t> max_turn;
  for (const auto& row : rows) {
    if (row.turn && (!max_turn || *row.turn > *max_turn)) max_turn = row.turn;
  }
  if (!max_turn) return std::nullopt;

  StoppedAnswer answer;
  answer.turn = *max_turn;
  std::optional<std::string> session_id;
  std::vector<std::string> pieces;
  for (const auto& row : rows) {
    // This compares two optionals, and an empty one never equals max_turn, so rows without a turn
    // are dropped too.
    if (row.turn != max_turn) continue;
    // Session id and cwd come from the first row of the turn that has them, while ts is
    // overwritten each time and ends as the last one given.
    if (!session_id && row.session_id) session_id = row.session_id;
    if (!answer.cwd && row.cwd) answer.cwd = row.cwd;
    if (row.ts) answer.ts = *row.ts;
    if (row.content && !support::text::trim(*row.content).empty()) pieces.push_back(*row.content);
  }
  // There is no fall back to an earlier turn: if the latest turn has no text, the session is left
  // out.
  if (pieces.empty()) return std::nullopt;
  answer.session_id = session_id.value_or(file_session_id);
  // Rows of one turn are joined as paragraphs in file order. Turns 3, 4, 4 with contents a, b, c
  // give turn 4 and the text b, a blank line, c.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) answer.content += "\n\n";
    answer.content += pieces[i];
  }
  answer.preview = preview_of(answer.content);
  return answer;
}

std::vector<StoppedAnswer> list_stopped_answers(const std::filesystem::path& folder) {
  std::vector<StoppedAnswer> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A missing or unreadable folder gives an empty list, not an error. The error_code forms are
  // used here and in the loop so that the directory scan reports failures without throwing.
  if (ec) return out;
  static constexpr std::string_view kPrefix = "session-";
  static constexpr std::string_view kSuffix = ".jsonl";
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = support::utf8::lossy(it->path().filename().native());
    // The length test has to come first: it keeps the subtraction for the suffix position from
    // wrapping below zero, and stops prefix and suffix from overlapping.
    if (name.size() < kPrefix.size() + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    // For "session-ab12.jsonl" this takes 18 - 8 - 6 = 4 characters from position 8, "ab12". It
    // serves as the session id only when no row of the turn carries one.
    const std::string session = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (auto answer = latest_answer_from_file(it->path(), session)) out.push_back(std::move(*answer));
  }
  // Timestamps are compared as text, so newest first holds only while they share one sortable
  // format. An answer without a timestamp has an empty string and goes to the end.
  std::stable_sort(out.begin(), out.end(), [](const StoppedAnswer& a, const StoppedAnswer& b) { return a.ts > b.ts; });
  return out;
}

}  // namespace quorrel::services::pinboard
