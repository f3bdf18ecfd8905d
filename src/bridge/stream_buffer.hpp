// File-backed circular buffer of length-prefixed JSON records with a meta file of positions.
#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace bridge::stream_buffer
