// Domain dispatchers and the table that maps request domains to them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace quorrel::handlers {
struct IpcMessage;
}

namespace quorrel::state {

class QuorrelState;

// A domain dispatcher: selects the handler for the request's action and answers the reply
// data, or an error whose display text becomes the reply's `err`.
using DomainDispatcher =
    std::function<support::Result<nlohmann::json>(QuorrelState&, const handlers::IpcMessage&)>;

// Domain name to dispatcher. Names are compared exactly, letter case included; a domain that
// is not here is unknown to the engine.
class DispatchTable {
 public:
  // Registers a dispatcher; one that was registered for the domain before is replaced.
  void add(std::string domain, DomainDispatcher dispatcher);
  const DomainDispatcher* find(std::string_view domain) const;
  bool contains(std::string_view domain) const { return find(domain) != nullptr; }

 private:
  std::map<std::string, DomainDispatcher, std::less<>> dispatchers_;
};

// The engine's domains; each subsystem adds its own here, one call per domain.
DispatchTable engine_domains();

}  // namespace quorrel::state
