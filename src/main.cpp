#include <cstdio>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "paths.hpp"
#include "quorrel/services/storage.hpp"

int main(int, char**) {
  using quorrel::services::storage::StorageCache;
  const auto base = paths::velk_base_dir();
  quorrel::services::storage::ensure_runtime_dirs(base);
  auto store = StorageCache::load(std::make_shared<std::mutex>());
  if (!store.ok()) {
    spdlog::error("failed to open the settings store: {}", store.error().chain());
    return 1;
  }
  spdlog::info("data directory {}, logs {}, working folder {}", base.string(),
               paths::logs_dir().string(), paths::work_dir().string());
  return 0;
}
