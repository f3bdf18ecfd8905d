// Which socket extensions receive a server event, chosen by its type's namespace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace extension::router {
class DomainRouter;
}

// Which socket extensions receive a server event, and as what message.
namespace bridge::sse_route {

// The text before the first ":" when it is non-empty, something follows the ":", and it is
// made of letters and digits of any script, "-" and "_".
std::optional<std::string> sse_namespace(std::string_view type);

// (extension id, message) for every extension that should see the event; empty without a
// text `type`, without a namespace, without a router or without subscribers.
std::vector<std::pair<std::string, nlohmann::json>> sse_deliveries(
    const nlohmann::json& event, const extension::router::DomainRouter* router);

}  // namespace bridge::sse_route
