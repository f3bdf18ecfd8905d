// The front end's circular stream files and stream and request-tracking statistics.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "bridge/stream_buffer.hpp"
#include "support/error.hpp"

namespace bridge::process_manager {
class ProcessManager;
}

// The front end's pair of circular stream files (payloads too large for a command argument)
// and the stream and request-tracking statistics of the extension host.
namespace commands::streams {

// From this message size on, extensions receive a message through their request stream.
inline constexpr std::uint64_t FAN_OUT_THRESHOLD_BYTES = 65536;

inline constexpr std::uint64_t DEFAULT_BUFFER_SIZE = 1048576;
inline constexpr std::uint64_t DEFAULT_ROTATION_MS = 30000;

struct StreamBufferPair {
  bridge::stream_buffer::CircularStreamBuffer to_ostrel;    // records for the front end
  bridge::stream_buffer::CircularStreamBuffer from_ostrel;  // records from the front end
};

// Client id to its pair; only "0", the front end, is used. The mutex is held for every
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
// Throws the pair away and creates an empty one; problems are only logged.
void reset_quv_zero_buffers();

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
