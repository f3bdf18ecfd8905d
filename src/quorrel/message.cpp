// Engine request envelopes and replies: parsing, nesting limit, _msgId kept as sent.
#include "quorrel/message.hpp"

#include <stdexcept>

#include "support/json.hpp"

namespace quorrel::handlers {

using nlohmann::json;
using support::Error;
using support::Result;

namespace {

// Replies are written as text in the order their sorted keys give, instead of built as a value
// and dumped: building one copied the handler's whole answer and cost more than the rest of a
// small request's road. The text is the one the dump of that value gave.

// A string value as the dump writes it: plain printable ASCII as it is, anything else through
// the dump itself (escapes, and U+FFFD for invalid UTF-8).
void append_reply_string(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      support::json::append_dump(out, json(std::string(text)));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

// The `_msgId` member, as the request wrote it when its value would be written differently,
// and the action.
void open_reply(std::string& out, const Envelope& request) {
  out += "\"_msgId\":";
  if (request.msg_id_text.empty()) {
    support::json::append_dump(out, request.msg_id);
  } else {
    out += request.msg_id_text;
  }
  out += ",\"action\":";
  append_reply_string(out, request.message.action);
}

template <typename Write>
Result<std::string> written_reply(const Write& write) {
  try {
    std::string text;
    write(text);
    return text;
  } catch (const std::exception& e) {
    return support::make_error("Failed to serialize response: {}", e.what());
  }
}

}  // namespace

Result<Envelope> parse_envelope(std::string_view text) {
  auto root = support::json::parse(text);
  if (!root.ok()) return support::make_error("Invalid JSON: {}", root.error().message());
  auto envelope = read_envelope(std::move(root).value());
  if (envelope.ok()) keep_msg_id_text(envelope.value(), text);
  return envelope;
}

void keep_msg_id_text(Envelope& envelope, std::string_view text) {
  // Only a float can be written back differently from how it was sent (an integer beyond
  // 64 bits reads as one).
  if (envelope.msg_id.is_number_float()) envelope.msg_id_text = support::json::member_text(text, "_msgId");
}

namespace {

// True when a container sits at nesting level MAX_REQUEST_DEPTH or deeper (the top level is 0);
// never descends further than that.
bool too_deep(const json& value, int depth) {
  if (!value.is_structured()) return false;
  if (depth >= MAX_REQUEST_DEPTH) return true;
  for (const auto& child : value) {
    if (too_deep(child, depth + 1)) return true;
  }
  return false;
}

}  // namespace

support::Status check_request_depth(const json& request) {
  if (too_deep(request, 0)) {
    return support::make_error("Invalid JSON: {}", support::json::too_deep_error(MAX_REQUEST_DEPTH));
  }
  return {};
}

Result<Envelope> read_envelope(json root) {
  if (!root.is_object()) return Error("Missing domain");
  auto domain = root.find("domain");
  if (domain == root.end() || !domain->is_string()) return Error("Missing domain");
  auto action = root.find("action");
  if (action == root.end() || !action->is_string()) return Error("Missing action");

  Envelope env;
  env.message.domain = std::move(domain->get_ref<std::string&>());
  env.message.action = std::move(action->get_ref<std::string&>());
  if (auto data = root.find("data"); data != root.end()) env.message.data = std::move(*data);
  env.message.quv = support::json::text_member_or(root, "quv", "0");
  if (env.message.data.is_object()) {
    auto agent = env.message.data.find("_agentId");
    if (agent != env.message.data.end() && agent->is_string() &&
        !agent->get_ref<const std::string&>().empty()) {
      env.message.agent_id = agent->get<std::string>();
    }
  }
  if (auto id = root.find("_msgId"); id != root.end()) env.msg_id = std::move(*id);
  return env;
}

Result<std::string> reply_text(const Envelope& request, const Result<json>& outcome) {
  if (outcome.ok()) return success_reply(request, outcome.value());
  return error_reply(request, outcome.error());
}

Result<std::string> success_reply(const Envelope& request, const json& data) {
  return written_reply([&](std::string& out) {
    out += '{';
    // Only a JSON true raises a flag; the flags also stay inside data.
    if (data.is_object()) {
      for (const char* flag : {"_broadcast_auth_change", "_broadcast_language_change"}) {
        auto it = data.find(flag);
        if (it != data.end() && it->is_boolean() && it->get<bool>()) {
          out += '"';
          out += flag;
          out += "\":true,";
        }
      }
    }
    open_reply(out, request);
    out += ",\"data\":";
    support::json::append_dump(out, data);
    out += ",\"domain\":";
    append_reply_string(out, request.message.domain);
    out += ",\"quv\":";
    append_reply_string(out, request.message.quv);
    out += '}';
  });
}

namespace {

// Keys in the order a JSON object dump would give them, so replies stay byte-identical.
Result<std::string> written_error_reply(const Envelope& request, std::string_view err,
                                        std::string_view kind) {
  return written_reply([&](std::string& out) {
    out += '{';
    open_reply(out, request);
    out += ",\"domain\":";
    append_reply_string(out, request.message.domain);
    out += ",\"err\":";
    append_reply_string(out, err);
    if (!kind.empty()) {
      out += ",\"errKind\":";
      append_reply_string(out, kind);
    }
    out += ",\"quv\":";
    append_reply_string(out, request.message.quv);
    out += '}';
  });
}

}  // namespace

Result<std::string> error_reply(const Envelope& request, std::string_view err) {
  return written_error_reply(request, err, {});
}

Result<std::string> error_reply(const Envelope& request, const Error& err) {
  return written_error_reply(request, err.message(), support::failure_kind(err));
}

void add_failure_kind(json& data, const Error& error, const char* key) {
  if (const std::string_view kind = support::failure_kind(error); !kind.empty() && data.is_object()) data[key] = kind;
}

Result<json> reply_data(Result<QuorrelResponse> outcome) {
  if (!outcome.ok()) return Error(outcome.error().message());
  return std::move(std::move(outcome).value().data);
}

}  // namespace quorrel::handlers
