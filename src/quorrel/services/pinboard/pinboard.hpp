// Boards of pinned assistant answers, their store, node actions and subjects.
#pragma once

// Boards of pinned assistant answers: records, the store operations under the settings
// store's "pinboards" key, Markdown to nodes, node actions, subjects and the last answers of
// stopped agent sessions.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::storage {
class StorageCache;
}

namespace quorrel::services::pinboard {

using support::Result;
using support::Status;

inline constexpr const char* STORE_KEY = "pinboards";

enum class NodeKind { section, list_item, paragraph };
constexpr std::array<support::record::Variant<NodeKind>, 3> record_variants(NodeKind) {
  return {{{NodeKind::section, "section"}, {NodeKind::list_item, "list_item"}, {NodeKind::paragraph, "paragraph"}}};
}

struct AgentRef {
  std::string session_id;
  nlohmann::json to_json() const;
  static const support::record::Spec& record_spec();
};

struct IntentRef {
  std::string id;
  std::string title;
  nlohmann::json to_json() const;
  static const support::record::Spec& record_spec();
};

struct Provenance {
  AgentRef agent;
  std::optional<std::string> subject;
  std::optional<IntentRef> intent;
  std::string pinned_at;
  nlohmann::json to_json() const;
  static const support::record::Spec& record_spec();
};

struct PinNode {
  std::string id;
  NodeKind kind = NodeKind::paragraph;
  std::string text;
  std::vector<std::string> content;
  std::vector<PinNode> children;
  bool done = false;
  bool dimmed = false;
  nlohmann::json to_json() const;
  static const support::record::Spec& record_spec();
};

struct Board {
  std::string id;
  Provenance provenance;
  std::vector<PinNode> nodes;
  nlohmann::json to_json() const;
  static const support::record::Spec& record_spec();
};

struct PinInput {
  std::string markdown;
  AgentRef agent;
  std::optional<IntentRef> intent;
  std::optional<std::string> subject;
  static const support::record::Spec& record_spec();
};

// One capture-log line as the board reads it.
struct CaptureRow {
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> turn;
  std::optional<std::string> ts;
  std::optional<std::string> cwd;
  std::optional<std::string> content;
  static const support::record::Spec& record_spec();
};

struct StoppedAnswer {
  std::string session_id;
  std::uint32_t turn = 0;
  std::string ts;
  std::optional<std::string> cwd;
  std::string preview;
  std::string content;
  nlohmann::json to_json() const;
};

// ---- value-level storage over the store's root ----------------------------------------
std::optional<Board> get_board_value(const nlohmann::json& root, const std::string& board_id);
std::vector<Board> list_board_values(const nlohmann::json& root);
// Fails when the boards would number more than MAX_BOARDS or hold more than
// MAX_STORED_BOARD_BYTES together.
Status upsert_board_value(nlohmann::json& root, const Board& board);
bool remove_board_value(nlohmann::json& root, const std::string& board_id);

// ---- the store -------------------------------------------------------------------------
std::optional<Board> get_board(const storage::StorageCache& store, const std::string& board_id);
std::vector<Board> list_boards(const storage::StorageCache& store);
Status save_board(storage::StorageCache& store, const Board& board);
Result<bool> remove_board(storage::StorageCache& store, const std::string& board_id);
// Reads the board, applies the change, writes it back and persists, all under the store's
// lock. None when no readable board has the id (the store is persisted all the same).
// `handed_back` receives the change's answer.
Result<std::optional<Board>> with_board_mut(storage::StorageCache& store, const std::string& board_id,
                                            const std::function<bool(Board&)>& change,
                                            bool* handed_back = nullptr);

// ---- Markdown to nodes -----------------------------------------------------------------
std::vector<PinNode> parse_markdown(std::string_view markdown);
void assign_ids(std::vector<PinNode>& nodes, const std::string& prefix);
std::string node_id(const std::string& key, std::string_view text);
// Boards live in the settings store, which is written whole on every change: what one pin
// may bring and what all boards may hold together are bounded.
inline constexpr std::size_t MAX_MARKDOWN_BYTES = std::size_t{128} * 1024;
inline constexpr std::size_t MAX_BOARD_NODES = 8000;
inline constexpr std::size_t MAX_BOARDS = 100;
inline constexpr std::size_t MAX_STORED_BOARD_BYTES = std::size_t{2} * 1024 * 1024;
// Fails for Markdown over MAX_MARKDOWN_BYTES or that makes more than MAX_BOARD_NODES nodes.
Result<Board> create_board(const PinInput& input);
// RFC 3339 in UTC with "+00:00" and only as many fraction digits as are not zero (0, 3, 6, 9).
std::string pinned_at_text(std::chrono::system_clock::time_point t);

// ---- node actions ----------------------------------------------------------------------
void set_subtree_done(PinNode& node, bool done);
void set_subtree_dim(PinNode& node, bool dimmed);
bool apply_done(std::vector<PinNode>& nodes, const std::string& node_id, bool done);
bool set_dim(std::vector<PinNode>& nodes, const std::string& node_id, bool dimmed);
void recompute_rollup(std::vector<PinNode>& nodes);
std::string board_plain_text(const std::vector<PinNode>& nodes);

// ---- subjects --------------------------------------------------------------------------
inline constexpr std::size_t SUBJECT_INPUT_CHARS = 6000;
inline constexpr std::uint32_t SUBJECT_MAX_TOKENS = 64;
inline constexpr std::size_t SUBJECT_CHARS = 80;
inline constexpr std::size_t PREVIEW_CHARS = 100;
extern const char* const SUBJECT_SYSTEM_PROMPT;

// The first max characters; no ellipsis.
std::string truncate_chars(std::string_view text, std::size_t max);
std::string clean_subject(std::string_view raw);

class PinboardSubjectService {
 public:
  explicit PinboardSubjectService(std::shared_ptr<api::ApiService> api) : api_(std::move(api)) {}
  Result<std::string> generate_subject(std::string_view text) const;

 private:
  std::shared_ptr<api::ApiService> api_;
};

// ---- stopped answers -------------------------------------------------------------------
std::optional<CaptureRow> read_capture_row(std::string_view line);
std::optional<StoppedAnswer> latest_answer_from_file(const std::filesystem::path& file,
                                                     const std::string& file_session_id);
std::vector<StoppedAnswer> list_stopped_answers(const std::filesystem::path& folder);

}  // namespace quorrel::services::pinboard
