// Allocation of private per-extension request and response stream files.
#include "extension/stream_manager.hpp"

#include <sys/stat.h>

#include "support/fs.hpp"

namespace extension::stream_manager {

using support::make_error;
using support::Result;
using support::Status;

namespace {

// Stream files carry message bodies (code, prompts): the folders stay private.
Status ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return support::fs::create_private_dir(dir, 0700);
  // A folder left from an earlier run may have a wider mode, so it is set again each time a
  // manager is created.
  if (std::filesystem::is_directory(dir, ec) && ::chmod(dir.c_str(), 0700) != 0)
    return make_error("failed to set mode of {}", dir.string());
  return {};
}

}  // namespace

Result<std::shared_ptr<ExtensionStreamManager>> ExtensionStreamManager::create(
    const std::filesystem::path& streams_dir, std::uint64_t buffer_size,
    std::uint64_t rotation_interval_ms) {
  if (auto st = ensure_private_dir(streams_dir); !st)
    return make_error("Failed to create streams directory: {}", st.error().message());
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<ExtensionStreamManager> m(new ExtensionStreamManager());
  m->streams_dir_ = streams_dir;
  m->buffer_size_ = buffer_size;
  m->rotation_interval_ms_ = rotation_interval_ms;
  return m;
}

Status ExtensionStreamManager::allocate_streams(const std::string& extension_id) {
  {
    // The lock covers only the lookup and is released before the file work below, so calls for
    // other extensions do not wait for the disk.
    std::lock_guard lock(mutex_);
    if (streams_.count(extension_id) != 0) return {};
  }
  // The check has to come before the id is joined to streams_dir_, where a separator or a .. could
  // lead to another folder.
  if (!support::fs::is_safe_name_component(extension_id))
    return make_error("Failed to create extension stream directory: invalid extension id '{}'",
                      extension_id);
  const auto dir = streams_dir_ / extension_id;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    if (auto st = support::fs::create_private_dir(dir, 0700); !st)
      return make_error("Failed to create extension stream directory: {}", st.error().message());
  } else if (!std::filesystem::is_directory(dir, ec)) {
    return make_error("Failed to create extension stream directory: {} is not a folder",
                      dir.string());
  }
  auto request = bridge::stream_buffer::CircularStreamBuffer::create(dir / "request.stream", buffer_size_,
                                                             rotation_interval_ms_);
  // A failure of either buffer returns before the map is touched, so the id stays unallocated and
  // a later call tries again.
  if (!request) return make_error("Failed to create request stream: {}", request.error().message());
  auto response = bridge::stream_buffer::CircularStreamBuffer::create(dir / "response.stream", buffer_size_,
                                                              rotation_interval_ms_);
  if (!response)
    return make_error("Failed to create response stream: {}", response.error().message());

  // SharedBuffer holds a mutex and cannot be moved, so each one is built in place on the heap,
  // with the finished buffer moved into it.
  StreamPair pair{std::make_shared<SharedBuffer>(std::move(request).value()),
                  std::make_shared<SharedBuffer>(std::move(response).value())};
  std::lock_guard lock(mutex_);
  streams_[extension_id] = std::move(pair);
  return {};
}

// Returns copies of the shared pointers, so the caller's buffers outlive a later
// deallocate_streams. The map's mutex does not guard their content; each buffer has its own mutex
// for that.
std::optional<StreamPair> ExtensionStreamManager::get_streams(const std::string& extension_id) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(extension_id);
  if (it == streams_.end()) return std::nullopt;
  return it->second;
}

Status ExtensionStreamManager::deallocate_streams(const std::string& extension_id) {
  std::lock_guard lock(mutex_);
  // Erasing an unknown id does nothing, so a repeated call succeeds as well.
  streams_.erase(extension_id);
  return {};
}

std::size_t ExtensionStreamManager::allocated_count() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

}  // namespace extension::stream_manager
