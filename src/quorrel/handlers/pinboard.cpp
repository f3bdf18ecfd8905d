// Boards of pinned answers kept in the settings store.
#include "quorrel/handlers/pinboard.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/paths.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/services/pinboard/pinboard.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::pinboard {

using nlohmann::json;
using support::Error;
using support::Result;
namespace record = support::record;
namespace board = services::pinboard;

const record::Spec& UnpinRequest::record_spec() {
  using R = UnpinRequest;
  static const record::Spec spec{"UnpinRequest", {record::field<&R::board_id>("boardId")}};
  return spec;
}
const record::Spec& RenameRequest::record_spec() {
  using R = RenameRequest;
  static const record::Spec spec{"RenameRequest",
                                 {record::field<&R::board_id>("boardId"), record::field<&R::subject>("subject")}};
  return spec;
}
const record::Spec& SetDimRequest::record_spec() {
  using R = SetDimRequest;
  // `dimmed` is not marked defaulted, although the member has an initialiser; the same holds for
  // `done` in the next record.
  static const record::Spec spec{"SetDimRequest",
                                 {record::field<&R::board_id>("boardId"), record::field<&R::node_id>("nodeId"),
                                  record::field<&R::dimmed>("dimmed")}};
  return spec;
}
const record::Spec& SetDoneRequest::record_spec() {
  using R = SetDoneRequest;
  static const record::Spec spec{"SetDoneRequest",
                                 {record::field<&R::board_id>("boardId"), record::field<&R::node_id>("nodeId"),
                                  record::field<&R::done>("done")}};
  return spec;
}
const record::Spec& GenSubjectRequest::record_spec() {
  using R = GenSubjectRequest;
  static const record::Spec spec{"GenSubjectRequest", {record::field<&R::board_id>("boardId")}};
  return spec;
}

namespace {

// The handlers keep a missing board and a missing node apart, so that a caller knows which of its
// two ids is stale.
Error board_not_found(const std::string& id) { return support::make_error("pinboard board not found: {}", id); }
Error node_not_found(const std::string& id) { return support::make_error("pinboard node not found: {}", id); }

// The board is built first and stored second, so input that `create_board` refuses never touches
// the store. The reply is the created board, with the id that the other actions ask for.
Result<json> pin(state::QuorrelState& state, const IpcMessage&, const board::PinInput& input) {
  auto made = board::create_board(input);
  if (!made.ok()) return made.error();
  const board::Board& created = *made;
  VELK_TRY(board::save_board(*state.storage, created));
  spdlog::info("pinboard:pin board={} session={} nodes={}", created.id, created.provenance.agent.session_id,
               created.nodes.size());
  return created.to_json();
}

Result<json> list(state::QuorrelState& state, const IpcMessage&) {
  json boards = json::array();
  for (const auto& b : board::list_boards(*state.storage)) boards.push_back(b.to_json());
  // Counted before the array is moved. The reply names `boards` first, so calling `size()` inside
  // the braces would read the emptied array and give 0.
  const std::size_t count = boards.size();
  return json{{"boards", std::move(boards)}, {"count", count}};
}

// Unlike the other actions on a single board, this one does not answer with `board_not_found`;
// what the store reports goes back to the caller in `removed`.
Result<json> unpin(state::QuorrelState& state, const IpcMessage&, const UnpinRequest& request) {
  auto removed = board::remove_board(*state.storage, request.board_id);
  if (!removed.ok()) return removed.error();
  return json{{"boardId", request.board_id}, {"removed", *removed}};
}

Result<json> rename(state::QuorrelState& state, const IpcMessage&, const RenameRequest& request) {
  // `with_board_mut` looks the board up by id and hands it to the lambda for changing. Its result
  // has three cases, and the checks below must keep their order: an error, then a success with no
  // board inside, which means the id is unknown, then the changed board. The last is reached
  // through two dereferences, valid only after both checks.
  auto changed = board::with_board_mut(*state.storage, request.board_id, [&](board::Board& b) {
    b.provenance.subject = request.subject;
    return true;
  });
  if (!changed.ok()) return changed.error();
  if (!*changed) return board_not_found(request.board_id);
  return (*changed)->to_json();
}

Result<json> set_dim(state::QuorrelState& state, const IpcMessage&, const SetDimRequest& request) {
  // Stays false when the node is not on the board. The missing board has to be checked before this
  // flag, or an unknown board id would be reported as an unknown node.
  bool found = false;
  auto changed = board::with_board_mut(
      *state.storage, request.board_id,
      [&](board::Board& b) { return board::set_dim(b.nodes, request.node_id, request.dimmed); }, &found);
  if (!changed.ok()) return changed.error();
  if (!*changed) return board_not_found(request.board_id);
  if (!found) return node_not_found(request.node_id);
  return (*changed)->to_json();
}

Result<json> set_done(state::QuorrelState& state, const IpcMessage&, const SetDoneRequest& request) {
  bool found = false;
  auto changed = board::with_board_mut(
      *state.storage, request.board_id,
      [&](board::Board& b) {
        // An unknown node ends the change here, before the rollup is touched.
        if (!board::apply_done(b.nodes, request.node_id, request.done)) return false;
        // Done marks feed the rollup, so it is worked out again within the same change; the board
        // is then handed back with both in step. Dimming a node needs no such step.
        board::recompute_rollup(b.nodes);
        return true;
      },
      &found);
  if (!changed.ok()) return changed.error();
  if (!*changed) return board_not_found(request.board_id);
  if (!found) return node_not_found(request.node_id);
  return (*changed)->to_json();
}

// Reads the board, has a subject written from its plain text, then changes the stored board. If
// the generation fails, the error goes back and the stored subject stays as it was.
Result<json> gen_subject(state::QuorrelState& state, const IpcMessage&, const GenSubjectRequest& request) {
  const auto& subjects_ = state.pinboard_subjects;
  auto current = board::get_board(*state.storage, request.board_id);
  if (!current) return board_not_found(request.board_id);
  const std::string text = board::board_plain_text(current->nodes);
  // The model call runs without the store's lock; the subject is written in a second step.
  auto subject = subjects_->generate_subject(text);
  if (!subject.ok()) return subject.error();
  // The board is fetched again by id instead of saving `current`, which may be out of date after
  // the model call. Only the subject is set, so node changes made meanwhile are kept, while a
  // rename made meanwhile is replaced.
  auto changed = board::with_board_mut(*state.storage, request.board_id, [&](board::Board& b) {
    b.provenance.subject = *subject;
    return true;
  });
  if (!changed.ok()) return changed.error();
  // Not a repeat of the first check: the board can have been unpinned while the subject was being
  // generated.
  if (!*changed) return board_not_found(request.board_id);
  spdlog::info("pinboard:gen-subject board={} subject={}", request.board_id, *subject);
  return (*changed)->to_json();
}

Result<json> list_stopped_answers(state::QuorrelState&, const IpcMessage&) {
  const auto home = support::paths::home_dir();
  // "." counts as unresolved too. Going on with it would look for the answers under the working
  // directory instead of the user's home.
  if (home.empty() || home == ".") return Error("could not resolve $HOME");
  json answers = json::array();
  for (const auto& answer : board::list_stopped_answers(home / ".velk-code" / "thoughts" / "active")) {
    answers.push_back(answer.to_json());
  }
  const std::size_t count = answers.size();
  return json{{"answers", std::move(answers)}, {"count", count}};
}

}  // namespace

// Actions bound with a type get their request already read into that record; the two list actions
// take the message alone. No binding here sets failure data, unlike those of the "intent-block"
// domain.
void bind_actions(state::Binder& binder) {
  binder.bind<board::PinInput>("pinboard", "pin", pin);
  binder.bind("pinboard", "list", list);
  binder.bind<UnpinRequest>("pinboard", "unpin", unpin);
  binder.bind<RenameRequest>("pinboard", "rename", rename);
  binder.bind<SetDimRequest>("pinboard", "set-dim", set_dim);
  binder.bind<SetDoneRequest>("pinboard", "set-done", set_done);
  binder.bind<GenSubjectRequest>("pinboard", "gen-subject", gen_subject);
  binder.bind("pinboard", "list-stopped-answers", list_stopped_answers);
}

}  // namespace quorrel::handlers::pinboard
