// Boards of pinned answers kept in the settings store.
#include "quorrel/handlers/pinboard.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "paths.hpp"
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

QuorrelResponse board_response(const IpcMessage& msg, const board::Board& b) {
  return QuorrelResponse{"pinboard", msg.action, b.to_json(), msg.quv, msg.agent_id};
}

QuorrelResponse respond(const IpcMessage& msg, json data) {
  return QuorrelResponse{"pinboard", msg.action, std::move(data), msg.quv, msg.agent_id};
}

Error board_not_found(const std::string& id) { return support::make_error("pinboard board not found: {}", id); }
Error node_not_found(const std::string& id) { return support::make_error("pinboard node not found: {}", id); }

}  // namespace

Result<QuorrelResponse> PinHandler::handle(const IpcMessage& msg) {
  auto input = record::read<board::PinInput>(msg.data);
  if (!input.ok()) return input.error();
  auto made = board::create_board(*input);
  if (!made.ok()) return made.error();
  const board::Board& created = *made;
  VELK_TRY(board::save_board(*store_, created));
  spdlog::info("pinboard:pin board={} session={} nodes={}", created.id, created.provenance.agent.session_id,
               created.nodes.size());
  return board_response(msg, created);
}

Result<QuorrelResponse> ListHandler::handle(const IpcMessage& msg) {
  json boards = json::array();
  for (const auto& b : board::list_boards(*store_)) boards.push_back(b.to_json());
  const std::size_t count = boards.size();
  return respond(msg, json{{"boards", std::move(boards)}, {"count", count}});
}

Result<QuorrelResponse> UnpinHandler::handle(const IpcMessage& msg) {
  auto request = record::read<UnpinRequest>(msg.data);
  if (!request.ok()) return request.error();
  auto removed = board::remove_board(*store_, request->board_id);
  if (!removed.ok()) return removed.error();
  return respond(msg, json{{"boardId", request->board_id}, {"removed", *removed}});
}

Result<QuorrelResponse> RenameHandler::handle(const IpcMessage& msg) {
  auto request = record::read<RenameRequest>(msg.data);
  if (!request.ok()) return request.error();
  auto changed = board::with_board_mut(*store_, request->board_id, [&](board::Board& b) {
    b.provenance.subject = request->subject;
    return true;
  });
  if (!changed.ok()) return changed.error();
  if (!*changed) return board_not_found(request->board_id);
  return board_response(msg, **changed);
}

Result<QuorrelResponse> SetDimHandler::handle(const IpcMessage& msg) {
  auto request = record::read<SetDimRequest>(msg.data);
  if (!request.ok()) return request.error();
  bool found = false;
  auto changed = board::with_board_mut(
      *store_, request->board_id,
      [&](board::Board& b) { return board::set_dim(b.nodes, request->node_id, request->dimmed); }, &found);
  if (!changed.ok()) return changed.error();
  if (!*changed) return board_not_found(request->board_id);
  if (!found) return node_not_found(request->node_id);
  return board_response(msg, **changed);
}

Result<QuorrelResponse> SetDoneHandler::handle(const IpcMessage& msg) {
  auto request = record::read<SetDoneRequest>(msg.data);
  if (!request.ok()) return request.error();
  bool found = false;
  auto changed = board::with_board_mut(
      *store_, request->board_id,
      [&](board::Board& b) {
        if (!board::apply_done(b.nodes, request->node_id, request->done)) return false;
        board::recompute_rollup(b.nodes);
        return true;
      },
      &found);
  if (!changed.ok()) return changed.error();
  if (!*changed) return board_not_found(request->board_id);
  if (!found) return node_not_found(request->node_id);
  return board_response(msg, **changed);
}

Result<QuorrelResponse> GenSubjectHandler::handle(const IpcMessage& msg) {
  auto request = record::read<GenSubjectRequest>(msg.data);
  if (!request.ok()) return request.error();
  auto current = board::get_board(*store_, request->board_id);
  if (!current) return board_not_found(request->board_id);
  const std::string text = board::board_plain_text(current->nodes);
  // The model call runs without the store's lock; the subject is written in a second step.
  auto subject = subjects_->generate_subject(text);
  if (!subject.ok()) return subject.error();
  auto changed = board::with_board_mut(*store_, request->board_id, [&](board::Board& b) {
    b.provenance.subject = *subject;
    return true;
  });
  if (!changed.ok()) return changed.error();
  if (!*changed) return board_not_found(request->board_id);
  spdlog::info("pinboard:gen-subject board={} subject={}", request->board_id, *subject);
  return board_response(msg, **changed);
}

Result<QuorrelResponse> ListStoppedAnswersHandler::handle(const IpcMessage& msg) {
  const auto home = paths::home_dir();
  if (home.empty() || home == ".") return Error("could not resolve $HOME");
  json answers = json::array();
  for (const auto& answer : board::list_stopped_answers(home / ".velk-code" / "thoughts" / "active")) {
    answers.push_back(answer.to_json());
  }
  const std::size_t count = answers.size();
  return respond(msg, json{{"answers", std::move(answers)}, {"count", count}});
}

Result<json> handle_pinboard(state::QuorrelState& state, const IpcMessage& msg) {
  const std::string& a = msg.action;
  if (a == "pin") return reply_data(PinHandler(state.storage).handle(msg));
  if (a == "list") return reply_data(ListHandler(state.storage).handle(msg));
  if (a == "unpin") return reply_data(UnpinHandler(state.storage).handle(msg));
  if (a == "rename") return reply_data(RenameHandler(state.storage).handle(msg));
  if (a == "set-dim") return reply_data(SetDimHandler(state.storage).handle(msg));
  if (a == "set-done") return reply_data(SetDoneHandler(state.storage).handle(msg));
  if (a == "gen-subject") return reply_data(GenSubjectHandler(state.storage, state.pinboard_subjects).handle(msg));
  if (a == "list-stopped-answers") return reply_data(ListStoppedAnswersHandler().handle(msg));
  return support::make_error("Unknown pinboard action: {}", a);
}

}  // namespace quorrel::handlers::pinboard
