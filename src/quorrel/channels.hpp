// Item types of the engine's broadcast channels that the bridge forwards.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

// Items of the engine's broadcast channels. The progress items carry the JSON form that the
// forwarders hand to the front end unchanged; the subsystems that send them own their fields.
namespace quorrel::channels {

// Progress of local intent suggestions ("intent:progress").
struct StreamProgress {
  nlohmann::ordered_json json;
};

// One unit of coding-agent output ("claude-code:stream").
struct ClaudeCodeChunk {
  nlohmann::ordered_json json;
};

// Progress of the long model pipelines ("inference:progress").
struct InferenceProgressUpdate {
  nlohmann::ordered_json json;
};

// A project's HEAD moved; the bridge tells editors and extensions ("repo" "head-changed").
struct HeadChanged {
  std::string origin;
  std::string old_sha;
  std::string new_sha;
  std::string workspace_root;
  std::string reason;
};

inline constexpr std::size_t STREAM_PROGRESS_CAPACITY = 16;
inline constexpr std::size_t CLAUDE_CODE_CAPACITY = 128;
inline constexpr std::size_t INFERENCE_PROGRESS_CAPACITY = 32;
inline constexpr std::size_t SSE_EXTENSION_CAPACITY = 256;
inline constexpr std::size_t SSE_SYNC_CAPACITY = 256;
inline constexpr std::size_t HEAD_CHANGED_CAPACITY = 32;

}  // namespace quorrel::channels
