// What editor and extension connections share: reading a line, refusing one, replying to one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "tovik/ipc_server.hpp"
#include "tovik/peer_stream.hpp"

namespace tovik::ipc_server::lines {

// The member, or null when there is none (or the value is no object).
nlohmann::json value_or_null(const nlohmann::json& j, const char* key);

// A connection keeps its line buffer between lines; one huge line must not pin its memory.
void release_if_large(std::string& line);
void strip_cr(std::string& line);

// Where a line stopped being JSON, without quoting it: lines carry passwords and tokens.
std::string parse_failure(const support::Error& e, std::size_t line_bytes);
// The reply text of a refused line: the parser's own words.
std::string invalid_json_text(const support::Error& e);
// A line is read in full before anything is built from it; a top-level array is only checked,
// as it is passed on as it came.
support::Result<nlohmann::json> parse_line(std::string_view line);

// Replies carry `_msgId` as the request wrote it.
std::string with_msg_id(const nlohmann::json& reply, const nlohmann::json& msg, std::string_view line);

// The error text of a line that was read to its end and dropped.
std::string refusal_text(LineReader::Outcome outcome, const ServerLimits& limits);
bool is_refused(LineReader::Outcome outcome);

// Refusal of a handshake whose names cannot be used (or whose line is too long).
nlohmann::json handshake_refusal(const std::string& error);

}  // namespace tovik::ipc_server::lines
