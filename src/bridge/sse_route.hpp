// Which socket extensions receive a server event, chosen by its type's namespace.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace extension::router {
class DomainRouter;
}

// Which socket extensions receive a server event, and as what message.
namespace bridge::sse_route {

// (extension id, message) for every extension that should see the event; empty without a
// text `type`, without a namespace (the engine's sse_listener::sse_namespace), without a
// router or without subscribers.
std::vector<std::pair<std::string, nlohmann::json>> sse_deliveries(
    const nlohmann::json& event, const extension::router::DomainRouter* router);

}  // namespace bridge::sse_route
