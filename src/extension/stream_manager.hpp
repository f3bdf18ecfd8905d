// One pair of circular stream buffers per extension that receives large messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bridge/stream_buffer.hpp"
#include "support/error.hpp"

// One pair of circular stream buffers per extension that receives large messages:
// <streams_dir>/<extension id>/request.stream and response.stream.
namespace extension::stream_manager {

// A buffer behind its own lock, shared so a caller can keep it after the map's lock is gone.
struct SharedBuffer {
  explicit SharedBuffer(bridge::stream_buffer::CircularStreamBuffer b) : buffer(std::move(b)) {}
  std::mutex mutex;
  bridge::stream_buffer::CircularStreamBuffer buffer;
};

struct StreamPair {
  std::shared_ptr<SharedBuffer> request;
  std::shared_ptr<SharedBuffer> response;
};

class ExtensionStreamManager {
 public:
  static support::Result<std::shared_ptr<ExtensionStreamManager>> create(
      const std::filesystem::path& streams_dir, std::uint64_t buffer_size,
      std::uint64_t rotation_interval_ms);

  // Idempotent. The id becomes a folder name, so it must be a single safe name component.
  support::Status allocate_streams(const std::string& extension_id);
  std::optional<StreamPair> get_streams(const std::string& extension_id) const;
  // Forgets the pair; the files stay on disk.
  support::Status deallocate_streams(const std::string& extension_id);
  std::size_t allocated_count() const;

  const std::filesystem::path& streams_dir() const { return streams_dir_; }
  std::uint64_t buffer_size() const { return buffer_size_; }
  std::uint64_t rotation_interval_ms() const { return rotation_interval_ms_; }

 private:
  ExtensionStreamManager() = default;

  std::filesystem::path streams_dir_;
  mutable std::mutex mutex_;
  std::map<std::string, StreamPair> streams_;
  std::uint64_t buffer_size_ = 0;
  std::uint64_t rotation_interval_ms_ = 0;
};

}  // namespace extension::stream_manager
