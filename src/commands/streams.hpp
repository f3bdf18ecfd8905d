// The front end's commands on its stream files and stream and request-tracking statistics.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace bridge::process_manager {
class ProcessManager;
}

// The front end's commands on its pair of circular stream files (payloads too large for a
// command argument; the pair itself is the bridge's) and the stream and request-tracking
// statistics of the extension host.
namespace commands::streams {

// From this message size on, extensions receive a message through their request stream.
inline constexpr std::uint64_t FAN_OUT_THRESHOLD_BYTES = 65536;

// {allocated_count, streams_dir, threshold_bytes, threshold_kb} (plus `error` without a
// stream manager). Never fails.
nlohmann::json get_stream_manager_stats(bridge::process_manager::ProcessManager& pm);
// {pending_count, pending_ids}. Never fails.
nlohmann::json get_request_tracker_stats(bridge::process_manager::ProcessManager& pm);
// {fromOstrel, toOstrel}, each the buffer's statistics.
support::Result<nlohmann::json> stream_get_stats();
// Appends to from-ostrel.stream; the record id.
support::Result<std::string> stream_write_from_ostrel(const nlohmann::json& data);
// The next record of to-ostrel.stream; null when there is none.
support::Result<nlohmann::json> stream_read_to_ostrel();

}  // namespace commands::streams
