// The front end's commands on its stream file pair and extension host stream statistics.
#include "commands/streams.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/process_manager.hpp"
#include "bridge/stream_buffer.hpp"
#include "extension/request_tracker.hpp"
#include "extension/stream_manager.hpp"
#include "support/utf8.hpp"

namespace commands::streams {

using nlohmann::json;
using bridge::process_manager::ProcessManager;
using bridge::stream_buffer::STREAM_BUFFERS;
using bridge::stream_buffer::StreamBufferPair;
using support::Error;
using support::Result;

json get_stream_manager_stats(ProcessManager& pm) {
  auto manager = pm.stream_manager.lock();
  json out = {{"threshold_bytes", FAN_OUT_THRESHOLD_BYTES},
              {"threshold_kb", FAN_OUT_THRESHOLD_BYTES / 1024}};
  if (*manager) {
    out["allocated_count"] = (*manager)->allocated_count();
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
  for (const auto& [id, request] : tracker->pending()) ids.push_back(id);
  return {{"pending_count", tracker->pending().size()}, {"pending_ids", std::move(ids)}};
}

namespace {

// Runs the body on the front end's pair with the registry locked, creating the pair first.
template <typename F>
auto with_front_end_pair(F&& body) -> decltype(body(std::declval<StreamBufferPair&>())) {
  std::lock_guard lock(STREAM_BUFFERS.mutex);
  VELK_TRY(bridge::stream_buffer::create_pair_locked());
  auto it = STREAM_BUFFERS.buffers.find(bridge::stream_buffer::FRONT_END);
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
    return record->has_value() ? std::move(**record) : json(nullptr);
  });
}

}  // namespace commands::streams
