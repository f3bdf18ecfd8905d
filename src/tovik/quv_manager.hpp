// Editor client ids: client type and a per-type counter never handed out twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Client ids of editor connections: the client type, "-", and a per-type counter that is
// never lowered, so an id is never handed out twice within one run.
namespace tovik::quv_manager {

struct ClientInfo {
  std::string client_type;
  std::chrono::steady_clock::time_point connected_at;
};

class QUVManager {
 public:
  QUVManager() = default;
  QUVManager(const QUVManager&) = delete;
  QUVManager& operator=(const QUVManager&) = delete;

  std::string assign_quv_id(const std::string& client_type);
  void release_quv_id(const std::string& quv_id);

  // Whether the id is assigned and not yet released.
  bool is_live(const std::string& quv_id) const;

 private:
  // Lock order: counters, then clients.
  mutable std::mutex counters_mutex_;
  std::map<std::string, std::uint64_t> counters_;
  mutable std::mutex clients_mutex_;
  std::map<std::string, ClientInfo> clients_;
};

}  // namespace tovik::quv_manager
