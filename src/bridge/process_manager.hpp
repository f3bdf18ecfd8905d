// The application state shared by shell, socket server and engine, each member locked.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/engine_queue.hpp"
#include "extension/request_tracker.hpp"
#include "extension/router.hpp"

namespace quorrel::state {
class QuorrelState;
}
namespace tovik::ipc_server {
class TovikIPCServer;
}
namespace extension::stream_manager {
class ExtensionStreamManager;
}

namespace bridge::process_manager {

// A value behind its own mutex. There is no way to reach the value without the lock.
template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Lock lock() { return Lock(std::unique_lock(mutex_), value_); }
  std::optional<Lock> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Lock(std::move(lock), value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// An extension child process owned by the application.
struct ManagedProcess {
  std::string id;  // keys the extension's stream buffers
  std::string description;
  pid_t pid = -1;
  int stdin_fd = -1;  // -1 when the child has no standard input
};

// The application state shared by the shell, the socket server and the engine. Each member
// has its own lock; `quorrel_state` is the engine mutex, the outer lock of the system.
class ProcessManager {
 public:
  // Where the bridge reads who is signed in, as {authenticated, user, tokens}; called with the
  // engine mutex held. Empty: the engine's own cloud client.
  using AuthSource = std::function<nlohmann::json(quorrel::state::QuorrelState&)>;

  ProcessManager() = default;
  explicit ProcessManager(AuthSource auth_source) : auth_source(std::move(auth_source)) {}

  const AuthSource auth_source;
  Guarded<std::vector<ManagedProcess>> processes;
  Guarded<std::optional<extension::router::DomainRouter>> router;
  Guarded<extension::request_tracker::RequestTracker> request_tracker;
  Guarded<std::shared_ptr<extension::stream_manager::ExtensionStreamManager>> stream_manager;
  Guarded<std::shared_ptr<tovik::ipc_server::TovikIPCServer>> ipc_server;
  Guarded<std::shared_ptr<quorrel::state::QuorrelState>> quorrel_state;
  // Where engine requests wait for their turn; each takes `quorrel_state` when it runs.
  engine_queue::EngineQueue engine_requests;
  Guarded<std::map<std::string, std::string>> ui_bundles;         // extension id -> bundle
  Guarded<std::map<std::string, std::string>> connected_clients;  // client id -> client type
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> extensions_ready{false};
};

}  // namespace bridge::process_manager
