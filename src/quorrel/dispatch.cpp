#include "quorrel/dispatch.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "quorrel/message.hpp"
#include "quorrel/state.hpp"

namespace quorrel::state {

void DispatchTable::add(std::string domain, DomainDispatcher dispatcher) {
  dispatchers_.insert_or_assign(std::move(domain), std::move(dispatcher));
}

const DomainDispatcher* DispatchTable::find(std::string_view domain) const {
  auto it = dispatchers_.find(domain);
  return it == dispatchers_.end() ? nullptr : &it->second;
}

nlohmann::json QuorrelState::handle_sync(std::string_view action) {
  return nlohmann::json{{"action", std::string(action)}, {"status", "not_implemented"}};
}

DispatchTable engine_domains() {
  DispatchTable table;
  table.add("sync", [](QuorrelState&, const handlers::IpcMessage& msg) -> support::Result<nlohmann::json> {
    return QuorrelState::handle_sync(msg.action);
  });
  return table;
}

}  // namespace quorrel::state
