// Copying agent transcript text blocks into per-session capture logs with a checkpoint.
#include "quorrel/services/capture_thoughts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/number.hpp"
#include "support/paths.hpp"
#include "support/record.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::capture_thoughts {

using nlohmann::json;
using nlohmann::ordered_json;
using support::Error;
using support::Result;

namespace {

constexpr std::uint32_t kMaxTurn = std::numeric_limits<std::uint32_t>::max();

// What a capture recorded: the transcript's pieces it read and the length of the capture log
// that held their lines then ("<pieces> <length>"; a checkpoint of pieces alone knows no
// length).
struct Checkpoint {
  std::uint64_t pieces = 0;
  std::optional<std::uint64_t> log_length;
};

// The stored checkpoint; 0 pieces when it is missing or does not read as one.
Checkpoint read_checkpoint(const std::filesystem::path& path) {
  auto text = support::fs::read_file(path);
  if (!text.ok()) return {};
  const std::string_view trimmed = support::text::trim(*text);
  const std::size_t space = trimmed.find(' ');
  if (space == std::string_view::npos) return {support::number::parse_unsigned(trimmed).value_or(0), std::nullopt};
  const auto pieces = support::number::parse_unsigned(trimmed.substr(0, space));
  const auto length = support::number::parse_unsigned(trimmed.substr(space + 1));
  if (!pieces || !length) return {};
  return {*pieces, *length};
}

std::optional<std::uint64_t> length_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The transcript entry of one line, when the line is JSON.
std::optional<json> entry_of(std::string_view line) {
  if (support::text::trim(line).empty()) return std::nullopt;
  auto parsed = support::json::parse(line);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

bool is_assistant(const json& entry) {
  const auto type = support::json::text_member(entry, "type");
  return type && *type == "assistant";
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

const support::record::Spec& CaptureInput::record_spec() {
  using R = CaptureInput;
  static const support::record::Spec spec{"CaptureInput",
                                          {
                                              support::record::field<&R::session_id>("sessionId"),
                                              support::record::field<&R::transcript_path>("transcriptPath"),
                                              support::record::field<&R::cwd>("cwd"),
                                          }};
  return spec;
}

Result<CaptureInput> read_capture_input(const json& data) {
  // The array form may leave out `cwd`, its last value.
  return support::record::read_leading<CaptureInput>(data, 2);
}

std::filesystem::path capture_dir() { return support::paths::velk_base_dir() / "thoughts" / "active"; }

std::filesystem::path capture_log_path(const std::filesystem::path& dir, const std::string& session_id) {
  return dir / ("session-" + session_id + ".jsonl");
}

std::filesystem::path checkpoint_path(const std::filesystem::path& dir, const std::string& session_id) {
  return dir / (".session-" + session_id + ".checkpoint");
}

Result<CaptureOutcome> capture_at(const CaptureInput& input, const std::filesystem::path& dir,
                                  const support::fs::DiskWriter& disk) {
  // The id becomes part of two file names; it must not lead anywhere else.
  if (!support::fs::is_safe_name_component(input.session_id)) {
    return support::make_error(
        "invalid sessionId {}: it must be a single name of letters, digits, '.', '_' or '-'",
        support::text::debug_quote(input.session_id));
  }
  // Both file names, and the checkpoint's temporary name beside it, must fit the file
  // system's limit of 255 bytes per name.
  constexpr std::size_t kMaxSessionIdChars = 200;
  if (input.session_id.size() > kMaxSessionIdChars) {
    return support::make_error("invalid sessionId {}: it is longer than {} characters",
                               support::text::debug_quote(input.session_id), kMaxSessionIdChars);
  }
  // The folder of the capture logs is private.
  if (auto made = support::fs::create_private_dir(dir); !made.ok()) {
    return Error(fmt::format("create base_dir {}: {}", dir.string(), made.error().message()), made.error());
  }
  const auto log_path = capture_log_path(dir, input.session_id);
  const auto mark_path = checkpoint_path(dir, input.session_id);

  auto text = support::fs::read_file(input.transcript_path);
  if (!text.ok() || !support::utf8::is_valid(*text)) {
    return Error(fmt::format("read transcript {}", input.transcript_path),
                 text.ok() ? Error("stream did not contain valid UTF-8") : text.error());
  }

  // Complete lines only: whatever follows the last line feed is still being written.
  const std::vector<std::string_view> lines = support::lines::split(*text, {.unterminated_last = false});
  const std::uint64_t total = lines.size();
  const Checkpoint mark = read_checkpoint(mark_path);
  std::uint64_t checkpoint = mark.pieces;
  // A shorter transcript than the checkpoint was replaced: read it again from its start.
  if (checkpoint > total) checkpoint = 0;

  // Lines past the length the checkpoint recorded were appended by a capture that ended
  // before its checkpoint (a crash): they are collected again below, so they go first.
  support::fs::Fd log(::open(log_path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  const int open_error = log.valid() ? 0 : errno;
  std::optional<std::uint64_t> log_length = log.valid() ? length_of(log.get()) : std::nullopt;
  if (!log.valid() && open_error == ENOENT) log_length = 0;
  if (log_length && mark.log_length && *log_length > *mark.log_length) {
    VELK_TRY(support::fs::cut_back(log.get(), log_path, *mark.log_length, disk));
    log_length = mark.log_length;
  }

  std::uint32_t turn = 0;
  for (std::uint64_t i = 0; i < checkpoint; ++i) {
    auto entry = entry_of(lines[i]);
    if (entry && is_assistant(*entry) && turn < kMaxTurn) ++turn;
  }

  std::string appended_text;
  std::size_t appended = 0;
  const json cwd = input.cwd ? json(*input.cwd) : json(nullptr);
  for (std::uint64_t i = checkpoint; i < total; ++i) {
    auto entry = entry_of(lines[i]);
    if (!entry || !is_assistant(*entry)) continue;
    if (turn < kMaxTurn) ++turn;
    const json* message = support::json::member(*entry, "message");
    const json* content = message != nullptr ? support::json::member(*message, "content") : nullptr;
    if (content == nullptr || !content->is_array()) continue;
    const auto stamp = support::json::text_member(*entry, "timestamp");
    const std::string ts = stamp ? *stamp : support::time::rfc3339(std::chrono::system_clock::now());
    const auto uuid = support::json::text_member(*entry, "uuid");
    for (const json& block : *content) {
      const auto type = support::json::text_member(block, "type");
      const auto block_text = support::json::text_member(block, "text");
      if (!type || *type != "text" || !block_text) continue;
      std::string trimmed = support::text::trimmed(*block_text);
      if (trimmed.empty()) continue;
      ordered_json line;
      line["ts"] = ts;
      line["session_id"] = input.session_id;
      line["turn"] = turn;
      line["cwd"] = cwd;
      line["uuid"] = uuid ? ordered_json(*uuid) : ordered_json(nullptr);
      line["intent_id"] = nullptr;
      line["phase"] = nullptr;
      line["content"] = std::move(trimmed);
      appended_text += support::json::dump(line);
      appended_text += '\n';
      ++appended;
    }
  }

  // The checkpoint below counts these lines as captured: they are on the disk first, or a
  // crash leaves a checkpoint past lines that are gone and never captured again.
  std::uint64_t appended_from = 0;
  if (appended > 0) {
    if (!log.valid()) {
      log = support::fs::Fd(::open(log_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    }
    if (!log.valid()) {
      // The reason is part of the text: a planted link and a file system refusal differ.
      const int err = errno;
      return Error(fmt::format("open append {}: {}", log_path.string(),
                               err == ELOOP ? std::string("it is a symbolic link") : errno_text(err)));
    }
    // A log made before the folder was private gets its mode narrowed too.
    ::fchmod(log.get(), 0600);
    auto before = support::fs::append_lines(log.get(), log_path, appended_text, disk);
    if (!before.ok()) return before.error();
    appended_from = *before;
    log_length = length_of(log.get());
  }

  // A log that could not be read leaves its length unrecorded: nothing is cut on its word.
  const std::string recorded = log_length ? fmt::format("{} {}", total, *log_length) : std::to_string(total);
  if (auto written = support::fs::atomic_write(mark_path, recorded, 0600, support::fs::Durability::synced, disk);
      !written.ok()) {
    // Uncounted, the lines would go in again with the next capture: they go now.
    std::string text = fmt::format("write checkpoint {}: {}", mark_path.string(), written.error().message());
    if (appended > 0) {
      if (auto undone = support::fs::cut_back(log.get(), log_path, appended_from, disk); !undone.ok()) {
        text += "; " + undone.error().message();
      }
    }
    return Error(std::move(text), written.error());
  }
  return CaptureOutcome{log_path, appended, total};
}

}  // namespace quorrel::services::capture_thoughts
