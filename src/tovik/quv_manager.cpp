// Assigns and releases editor client ids from per-type counters.
#include "tovik/quv_manager.hpp"

#include <fmt/format.h>

namespace tovik::quv_manager {

std::string QUVManager::assign_quv_id(const std::string& client_type) {
  // The counter lock stays held while the id is recorded, so two clients of one type that
  // connect together get consecutive numbers.
  std::lock_guard counters_lock(counters_mutex_);
  const std::uint64_t n = ++counters_[client_type];
  std::string id = fmt::format("{}-{}", client_type, n);
  std::lock_guard clients_lock(clients_mutex_);
  clients_[id] = ClientInfo{client_type, std::chrono::steady_clock::now()};
  return id;
}

void QUVManager::release_quv_id(const std::string& quv_id) {
  std::lock_guard lock(clients_mutex_);
  clients_.erase(quv_id);
}

bool QUVManager::is_live(const std::string& quv_id) const {
  std::lock_guard lock(clients_mutex_);
  return clients_.count(quv_id) != 0;
}

}  // namespace tovik::quv_manager
