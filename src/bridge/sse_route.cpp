// Routing server events to subscribed socket extensions by the namespace of their type.
#include "bridge/sse_route.hpp"

#include <nlohmann/json.hpp>

#include "extension/router.hpp"
#include "quorrel/sse_listener.hpp"

namespace bridge::sse_route {

// Turns one server event into the messages to be sent for it, without sending them. The namespace
// of its type picks the domain asked of the router, and each subscriber found there gets the same
// wrapper around the whole event. An unusable event or a missing router gives an empty list.
std::vector<std::pair<std::string, nlohmann::json>> sse_deliveries(
    const nlohmann::json& event, const extension::router::DomainRouter* router) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  if (router == nullptr || !event.is_object()) return out;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return out;
  const auto& type_text = type->get_ref<const std::string&>();
  auto ns = quorrel::sse_listener::sse_namespace(type_text);
  if (!ns) return out;
  const bool all = *ns == "sse";
  auto recipients = router->get_extensions_for_domain(all ? "*" : *ns);
  if (!recipients) return out;
  // Namespace "sse" keeps the text after its first four characters as the action; other events
  // share one fixed action.
  const std::string action = all ? type_text.substr(4) : "sse-event";
  for (const auto& id : *recipients) {
    out.emplace_back(id, nlohmann::json{{"action", action},
                                        {"data", event},
                                        {"domain", *ns},
                                        {"flow", "brdc"},
                                        {"quv", "*"}});
  }
  return out;
}

}  // namespace bridge::sse_route
