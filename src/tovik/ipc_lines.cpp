// Reading, refusing and answering the lines of socket connections.
#include "tovik/ipc_lines.hpp"

#include <fmt/format.h>

#include "support/json.hpp"

namespace tovik::ipc_server::lines {

using nlohmann::json;
using support::Error;
using support::Result;
using support::json::member;

namespace {

// Private to this file: callers get this text or busy_text through refusal_text, which picks by
// the reader's outcome.
std::string too_long_text(const ServerLimits& limits) {
  return fmt::format("Line too long: the limit is {} bytes", limits.max_line_bytes);
}

std::string busy_text(const ServerLimits& limits) {
  return fmt::format(
      "Line refused: the unfinished lines of all connections would hold more than {} bytes",
      limits.max_held_line_bytes);
}

}  // namespace

json value_or_null(const json& j, const char* key) {
  const json* v = member(j, key);
  return v != nullptr ? *v : json(nullptr);
}

// Call it only when the line is done with, since a buffer above 1 MiB (1,048,576 bytes) loses its
// text too. Swapping with an empty temporary frees the memory; clear() would keep the capacity.
void release_if_large(std::string& line) {
  constexpr std::size_t kKept = std::size_t{1} << 20;
  if (line.capacity() > kKept) std::string().swap(line);
}

void strip_cr(std::string& line) {
  // Takes off one '\r' at most: "a\r\r" becomes "a\r".
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

std::string parse_failure(const Error& e, std::size_t line_bytes) {
  std::string_view text = e.message();
  // The parser's message is cut from "; last read" on, so "X; last read 'ab'" for a 12-byte line
  // gives "X (a 12-byte line)".
  if (const auto at = text.find("; last read"); at != std::string_view::npos) text = text.substr(0, at);
  return fmt::format("{} (a {}-byte line)", text, line_bytes);
}

std::string invalid_json_text(const Error& e) { return "Invalid JSON: " + e.message(); }

Result<json> parse_line(std::string_view line) {
  support::json::ParseOptions options;
  options.skip_root_array = true;
  return support::json::parse(line, options);
}

std::string with_msg_id(const json& reply, const json& msg, std::string_view line) {
  std::string text = support::json::dump(reply);
  const json* id = member(msg, "_msgId");
  // A number parsed as a double may print differently from how it was sent, 1e2 as 100.0 for
  // instance. Only then is the text of the request line put into the reply; other ids keep their
  // dumped form.
  if (id != nullptr && id->is_number_float()) {
    if (std::string raw = support::json::member_text(line, "_msgId"); !raw.empty())
      support::json::replace_member_text(text, "_msgId", raw);
  }
  return text;
}

std::string refusal_text(LineReader::Outcome outcome, const ServerLimits& limits) {
  // Each outcome other than Busy gets the too-long text, so check is_refused first.
  return outcome == LineReader::Outcome::Busy ? busy_text(limits) : too_long_text(limits);
}

bool is_refused(LineReader::Outcome outcome) {
  return outcome == LineReader::Outcome::TooLong || outcome == LineReader::Outcome::Busy;
}

json handshake_refusal(const std::string& error) {
  return json{{"action", "handshake"},
              {"data", {{"error", error}}},
              {"domain", "system"},
              {"flow", "err"}};
}

}  // namespace tovik::ipc_server::lines
