// File-backed circular buffer of length-prefixed JSON records, and the front end's pair of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

// File-backed circular buffer of length-prefixed JSON records. The positions live in a
// meta file beside the data file, so a writer and a reader in different processes can
// share a buffer through the two files alone.
namespace bridge::stream_buffer {

struct StreamMeta {
  std::uint64_t write_pos = 0;
  std::uint64_t read_pos = 0;
  std::uint64_t size = 0;
  std::uint64_t last_rotation = 0;

  bool operator==(const StreamMeta&) const = default;
};

// Pretty JSON with two-space indent, keys in declaration order, no trailing line feed.
std::string meta_to_text(const StreamMeta& meta);
// Accepts the camelCase spellings too; all four values are required.
support::Result<StreamMeta> meta_from_text(std::string_view text);

struct BufferStats {
  std::uint64_t write_pos = 0;
  std::uint64_t read_pos = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;
  std::uint64_t size = 0;
  std::int64_t time_since_rotation = 0;

  nlohmann::json to_json() const;
};

std::uint64_t now_millis();

class CircularStreamBuffer {
 public:
  // Opens the buffer, creating the data file (or re-creating it when its length differs
  // from buffer_size). A buffer_size of 0 is refused.
  static support::Result<CircularStreamBuffer> create(const std::filesystem::path& path,
                                                      std::uint64_t buffer_size,
                                                      std::uint64_t rotation_interval_ms);

  // Appends one record; returns its receipt id ("<millis>-<5 chars>").
  support::Result<std::string> write(const nlohmann::json& value);
  // Takes the next record; nothing when the buffer is empty or the prefix is incomplete.
  support::Result<std::optional<nlohmann::json>> read();

  // Positions of the meta file, or defaults when it is missing, unreadable or unusable.
  // A size of 0, a size above max_size, or a position outside the size is unusable.
  static StreamMeta load_meta(const std::filesystem::path& meta_path, std::uint64_t buffer_size,
                              std::optional<std::uint64_t> max_size = std::nullopt);
  support::Status save_meta() const;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& meta_path() const { return meta_path_; }
  std::uint64_t buffer_size() const { return buffer_size_; }
  std::uint64_t rotation_interval_ms() const { return rotation_interval_ms_; }
  const StreamMeta& meta() const { return meta_; }
  // From the in-memory positions, without reloading the meta file.
  BufferStats stats() const;

 private:
  CircularStreamBuffer() = default;

  std::filesystem::path path_;
  std::filesystem::path meta_path_;
  std::uint64_t buffer_size_ = 0;
  std::uint64_t rotation_interval_ms_ = 0;
  StreamMeta meta_;
};

// ---- the front end's pair ------------------------------------------------------------------

// The front end's client id, the registry's one key.
inline constexpr const char* FRONT_END = "0";
inline constexpr std::uint64_t DEFAULT_BUFFER_SIZE = 1048576;
inline constexpr std::uint64_t DEFAULT_ROTATION_MS = 30000;

struct StreamBufferPair {
  CircularStreamBuffer to_ostrel;    // records for the front end
  CircularStreamBuffer from_ostrel;  // records from the front end
};

// Client id to its pair; only FRONT_END is used. The mutex is held for every
// read, write or statistics call on a buffer of the map.
struct StreamRegistry {
  std::mutex mutex;
  std::map<std::string, StreamBufferPair> buffers;
};

extern StreamRegistry STREAM_BUFFERS;

// An unsigned decimal number with an optional leading "+", within 64 bits; anything else
// (unset, empty, signs, blanks, units, overflow) gives the fallback.
std::uint64_t parse_setting(const char* value, std::uint64_t fallback);

// Creates the front end's pair in <data dir>/0 unless it exists; stale stream files found
// there are deleted first, so a new pair always starts empty.
support::Status get_stream_buffers();
// The same with STREAM_BUFFERS.mutex already held.
support::Status create_pair_locked();
// Throws the pair away and creates an empty one; problems are only logged.
void reset_quv_zero_buffers();
// Bytes ever written to the pair's two files (their write positions); 0 without a pair.
std::uint64_t front_end_bytes_written();

}  // namespace bridge::stream_buffer
