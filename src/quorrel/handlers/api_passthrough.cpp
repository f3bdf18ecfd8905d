// Forwarding a client's request to the cloud service and wrapping its reply or failure.
#include "quorrel/handlers/api_passthrough.hpp"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "quorrel/services/api/api_service.hpp"

namespace quorrel::handlers::api_passthrough {

using nlohmann::json;

support::Result<std::string> require_str(const json& data, std::string_view name) {
  if (data.is_object()) {
    auto it = data.find(name);
    if (it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return support::make_error("action requires '{}'", name);
}

json body_without(const json& data, const std::vector<std::string>& names) {
  json out = json::object();
  if (!data.is_object()) return out;
  for (const auto& [key, value] : data.items()) {
    if (std::find(names.begin(), names.end(), key) == names.end()) out[key] = value;
  }
  return out;
}

support::Result<json> passthrough(services::api::ApiService& api, std::string_view method, std::string_view path,
                                  const std::optional<json>& body) {
  if (!api.is_authenticated()) return support::Error(NOT_AUTHENTICATED);

  support::Result<json> reply = support::Error("");
  try {
    reply = api.make_authenticated_request(method, path, body);
  } catch (const std::exception& e) {
    // Still a failure of the call: the clients of the pass-through never see a handler error.
    reply = support::Error(e.what());
  }
  if (!reply.ok()) return support::Error(fmt::format("API {} failed: {}", method, reply.error().message()), reply.error());
  return reply;
}

}  // namespace quorrel::handlers::api_passthrough
