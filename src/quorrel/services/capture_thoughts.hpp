// Capture of an agent's transcript text blocks into a per-session log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"

// Copies the text blocks an agent wrote into its transcript (a file of JSON lines) into a
// per-session capture log, remembering in a checkpoint file how many lines have been read.
namespace quorrel::services::capture_thoughts {

struct CaptureInput {
  std::string session_id;
  std::string transcript_path;
  std::optional<std::string> cwd;

  static const support::record::Spec& record_spec();
};

struct CaptureOutcome {
  std::filesystem::path jsonl_path;
  std::size_t appended = 0;
  std::uint64_t checkpoint_line = 0;
};

// Reads the request data: an object with `sessionId`, `transcriptPath` and optional `cwd`,
// or an array of two or three values in that order. The reader's error texts.
support::Result<CaptureInput> read_capture_input(const nlohmann::json& data);

// ~/.velk-code/thoughts/active
std::filesystem::path capture_dir();

// The capture log "session-<id>.jsonl" and the checkpoint ".session-<id>.checkpoint".
std::filesystem::path capture_log_path(const std::filesystem::path& dir, const std::string& session_id);
std::filesystem::path checkpoint_path(const std::filesystem::path& dir, const std::string& session_id);

// Appends one capture log line per text block of the assistant entries that follow the
// checkpoint. The checkpoint counts complete (newline-terminated) lines only, so a line the
// agent is still writing is read once it is complete. The session id must be a single safe
// name component. Capture logs are 0600 in a 0700 folder.
// The log and the checkpoint are written through `disk`.
support::Result<CaptureOutcome> capture_at(const CaptureInput& input, const std::filesystem::path& dir,
                                           const support::fs::DiskWriter& disk = support::fs::system_disk());

}  // namespace quorrel::services::capture_thoughts
