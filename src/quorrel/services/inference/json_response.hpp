// Reading JSON out of a model's reply: fenced, wrapped in prose, or cut off.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "support/record.hpp"

// Reading JSON out of a model's reply: fenced, wrapped in prose, or cut off at the token
// budget. Never an error: an unreadable reply gives nothing and a log line.
namespace quorrel::services::inference::analyzer {

// Tries the readings of the reply in turn (whole candidate, array cut, cut-off array
// salvage, object cut) and hands each parsed document to `accept`, which keeps it and
// answers true when it is of the wanted type. True once one was accepted.
bool extract_json_response(std::string_view reply,
                           const std::function<bool(const nlohmann::json&)>& accept);

// The reply read as T: nlohmann::json for any document, or anything the record reader reads
// (a record, a list of records, ...). Nothing when no reading fits.
template <typename T>
std::optional<T> parse_json_response(std::string_view reply) {
  std::optional<T> out;
  extract_json_response(reply, [&out](const nlohmann::json& document) {
    T value{};
    if (!support::record::read_value(document, value).ok()) return false;
    out = std::move(value);
    return true;
  });
  return out;
}

}  // namespace quorrel::services::inference::analyzer
