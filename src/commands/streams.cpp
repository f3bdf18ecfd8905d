// The front end's circular stream file pair and extension host stream statistics.
#include "commands/streams.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/number.hpp"
#include "support/paths.hpp"
#include "bridge/process_manager.hpp"
#include "extension/request_tracker.hpp"
#include "extension/stream_manager.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace commands::streams {

namespace fs = std::filesystem;
using nlohmann::json;
using bridge::process_manager::ProcessManager;
using bridge::stream_buffer::CircularStreamBuffer;
using support::Error;
using support::make_error;
using support::Result;
using support::Status;

// Lock its `mutex` before touching `buffers`. Pairs are stored by key, and the code here only uses
// the key kFrontEnd.
StreamRegistry STREAM_BUFFERS;

namespace {

// Serves both as the registry key and as the name of the directory below the base directory that
// holds the pair's files.
constexpr const char* kFrontEnd = "0";

void err_line(const std::string& line) { std::cerr << line << '\n'; }

bool is_stream_file(const std::string& name) {
  return name.ends_with(".stream") || name.ends_with(".stream.meta");
}

// Every new pair starts empty: what an earlier run or pair left behind is removed.
void remove_stale_files(const fs::path& dir) {
  // Cleanup is best effort: a directory that can't be opened ends it silently, and an error while
  // stepping to the next entry ends the loop.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // Dumping JSON throws on text that is not UTF-8, so a file name that isn't valid is skipped
    // before its path gets into a log line.
    if (!support::utf8::is_valid(name) || !is_stream_file(name)) continue;
    std::error_code rm;
    const json shown(path.string());
    // A failed removal is logged and the loop moves on. When the file has vanished in the
    // meantime, remove returns false without an error and nothing is logged.
    if (fs::remove(path, rm) && !rm) {
      err_line(fmt::format("OST: Cleaned up stale stream file: {}", shown.dump()));
    } else if (rm) {
      err_line(fmt::format("OST: Failed to cleanup stream file {}: {}", shown.dump(), rm.message()));
    }
  }
}

// The caller must hold STREAM_BUFFERS.mutex. An existing pair makes this a no-op, and that check
// has to come before the cleanup, which would otherwise delete the files of the pair in use.
Status create_pair_locked() {
  if (STREAM_BUFFERS.buffers.contains(kFrontEnd)) return {};

  // Made private, with the data directory when this is the first thing to create it.
  const fs::path dir = support::paths::velk_base_dir() / kFrontEnd;
  if (auto st = support::fs::create_private_dir(dir); !st)
    return make_error("Failed to create stream directory: {}", st.error().message());

  remove_stale_files(dir);

  const std::uint64_t size =
      parse_setting(std::getenv("QUV_STREAM_BUFFER_SIZE"), DEFAULT_BUFFER_SIZE);
  const std::uint64_t rotation =
      parse_setting(std::getenv("QUV_STREAM_ROTATION_MS"), DEFAULT_ROTATION_MS);

  // Both buffers are built before anything is registered. If the second one fails, the registry
  // stays without a pair, and the next call starts over by removing whatever files the first one
  // left.
  auto to_ostrel = CircularStreamBuffer::create(dir / "to-ostrel.stream", size, rotation);
  if (!to_ostrel) return to_ostrel.error();
  auto from_ostrel = CircularStreamBuffer::create(dir / "from-ostrel.stream", size, rotation);
  if (!from_ostrel) return from_ostrel.error();
  STREAM_BUFFERS.buffers.emplace(
      kFrontEnd, StreamBufferPair{std::move(*to_ostrel), std::move(*from_ostrel)});
  return {};
}

}  // namespace

// An unset variable and text that doesn't parse as an unsigned number both give the fallback, so a
// bad setting never stops the pair from being created.
std::uint64_t parse_setting(const char* value, std::uint64_t fallback) {
  if (value == nullptr) return fallback;
  return support::number::parse_unsigned(value).value_or(fallback);
}

Status get_stream_buffers() {
  std::lock_guard lock(STREAM_BUFFERS.mutex);
  return create_pair_locked();
}

void reset_quv_zero_buffers() {
  bool removed = false;
  {
    // The inner scope releases the mutex before get_stream_buffers locks it again. Another thread
    // may create the pair in between; the call below then finds it and leaves it alone.
    std::lock_guard lock(STREAM_BUFFERS.mutex);
    removed = STREAM_BUFFERS.buffers.erase(kFrontEnd) > 0;
  }
  if (removed) err_line("OST: reset quv=0 stream buffers; will be recreated on next access");
  if (auto st = get_stream_buffers(); !st)
    err_line(fmt::format("OST: failed to recreate quv=0 stream buffers after reset: {}",
                         st.error().message()));
}

json get_stream_manager_stats(ProcessManager& pm) {
  auto manager = pm.stream_manager.lock();
  // With the threshold at 65536 bytes, threshold_kb is 64.
  json out = {{"threshold_bytes", FAN_OUT_THRESHOLD_BYTES},
              {"threshold_kb", FAN_OUT_THRESHOLD_BYTES / 1024}};
  if (*manager) {
    out["allocated_count"] = (*manager)->allocated_count();
    // A directory name need not be valid UTF-8, and JSON text must be, hence the lossy conversion.
    out["streams_dir"] = support::utf8::lossy((*manager)->streams_dir().string());
  } else {
    out["allocated_count"] = 0;
    out["error"] = "Stream manager not initialized";
    out["streams_dir"] = nullptr;
  }
  return out;
}

json get_request_tracker_stats(ProcessManager& pm) {
  auto tracker = pm.request_tracker.lock();
  json ids = json::array();
  // The tracker stays locked until the return, so the ids and the count describe the same moment.
  for (const auto& [id, request] : tracker->pending()) ids.push_back(id);
  return {{"pending_count", tracker->pending().size()}, {"pending_ids", std::move(ids)}};
}

namespace {

// Runs the body on the front end's pair with the registry locked, creating the pair first.
template <typename F>
auto with_front_end_pair(F&& body) -> decltype(body(std::declval<StreamBufferPair&>())) {
  // The lock is held until the body returns, so reads, writes and statistics on the pair take
  // turns. A body must not call get_stream_buffers or another function that takes this mutex.
  std::lock_guard lock(STREAM_BUFFERS.mutex);
  VELK_TRY(create_pair_locked());
  auto it = STREAM_BUFFERS.buffers.find(kFrontEnd);
  if (it == STREAM_BUFFERS.buffers.end()) return Error("Stream buffers not initialized");
  return body(it->second);
}

}  // namespace

Result<json> stream_get_stats() {
  return with_front_end_pair([](StreamBufferPair& pair) -> Result<json> {
    return json{{"fromOstrel", pair.from_ostrel.stats().to_json()},
                {"toOstrel", pair.to_ostrel.stats().to_json()}};
  });
}

Result<std::string> stream_write_from_ostrel(const json& data) {
  return with_front_end_pair(
      [&](StreamBufferPair& pair) -> Result<std::string> { return pair.from_ostrel.write(data); });
}

Result<json> stream_read_to_ostrel() {
  return with_front_end_pair([](StreamBufferPair& pair) -> Result<json> {
    auto record = pair.to_ostrel.read();
    if (!record) return record.error();
    // The outer dereference opens the Result, the inner one the optional record; an empty optional
    // becomes null.
    return record->has_value() ? std::move(**record) : json(nullptr);
  });
}

}  // namespace commands::streams
