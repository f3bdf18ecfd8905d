// The engine's settings store mirrored encrypted in one file, and data directory upkeep.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace quorrel::services::storage {

using support::Result;
using support::Status;

namespace detail {
template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<support::Result<T>> : std::true_type {};
}  // namespace detail

// The engine's settings store: one JSON object in memory, mirrored encrypted in one file.
// Each owning service reads and writes only its own top-level keys.
class StorageCache {
 public:
  // Serialises writes of store files within the process.
  using WriteLock = std::shared_ptr<std::mutex>;

  // The engine's store from the data directory (".storage.quv", or ".storage.local.quv"
  // when the local API is selected). Writes nothing. The returned store becomes the one
  // that the encryption service saves derived keys through, until it is destroyed.
  static Result<std::shared_ptr<StorageCache>> load(WriteLock write_lock);

  // An empty store on a new uniquely named file in the temporary directory; reads nothing.
  // The file is removed with the store.
  static std::shared_ptr<StorageCache> in_memory();

  ~StorageCache();
  StorageCache(const StorageCache&) = delete;
  StorageCache& operator=(const StorageCache&) = delete;

  // Runs reader(const nlohmann::json&) on the value as last saved; never touches the file and
  // never waits for a write in progress, which may be rewriting the file.
  template <typename F>
  auto read(F&& reader) const {
    return std::forward<F>(reader)(std::as_const(*current()));
  }

  // Runs mutator(nlohmann::json&) on a copy of the value, writes the file and only then puts the
  // copy in place; writes run one at a time. A mutator may return nothing, a value, or a Result.
  // When the mutator fails (a failed Result or an exception) or the file cannot be written, the
  // copy is dropped, so memory never holds a change that was reported as failed.
  template <typename F>
  auto write(F&& mutator) {
    using R = std::invoke_result_t<F, nlohmann::json&>;
    std::lock_guard<std::mutex> lock(mu_);
    auto next = std::make_shared<nlohmann::json>(*current());
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(mutator)(*next);
      return publish_locked(std::move(next));
    } else if constexpr (detail::is_result<R>::value) {
      R result = std::forward<F>(mutator)(*next);
      if (!result.ok()) return result;
      if (Status s = publish_locked(std::move(next)); !s.ok()) return R(s.error());
      return result;
    } else {
      R result = std::forward<F>(mutator)(*next);
      if (Status s = publish_locked(std::move(next)); !s.ok()) return Result<R>(s.error());
      return Result<R>(std::move(result));
    }
  }

  // Writes the whole value to the file; the caller holds the store's lock.
  Status persist_locked(const nlohmann::json& value);

  // Empties the value and deletes the file (a missing file is no error).
  Status clear();

  const std::filesystem::path& path() const { return path_; }

 private:
  StorageCache(std::filesystem::path path, WriteLock write_lock, nlohmann::json data,
               bool temporary);

  using Value = std::shared_ptr<const nlohmann::json>;
  Value current() const;
  // Writes `next` to the file and, when that worked, makes it the value; the caller holds mu_.
  Status publish_locked(std::shared_ptr<const nlohmann::json> next);

  std::filesystem::path path_;
  WriteLock write_lock_;
  // Held by a write from its copy to its publication: writes run one at a time.
  std::mutex mu_;
  // Guards only the pointer swap, so a reader never waits on a file write.
  mutable std::mutex value_mu_;
  Value data_;
  // A store of in_memory(): its file lies in the shared temporary folder, whose mode is left
  // as it is, and goes with the store. The engine's store lives in the data directory, which
  // is kept private (0700).
  bool temporary_;
};

// The store that StorageCache::load returned last, while it is alive; null otherwise.
std::shared_ptr<StorageCache> engine_store();

// The store file's name for the current local-API switch.
std::string store_file_name();

struct WipeReport {
  std::filesystem::path data_dir;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> failed;
};

// Creates the data directory (private) and its subfolder "0"; failures are only logged.
void ensure_runtime_dirs(const std::filesystem::path& data_dir);

// At start, before any upload runs: removes what writes cut short by a killed process left
// behind: temporary files of atomic writes anywhere in the data directory and the working
// folder, upload folders (which hold the plain working-tree diff), graph archives in the
// working folder, and the archives earlier failed uploads kept; client folders left empty go
// too. Returns how many files and upload folders went.
std::size_t sweep_leftovers(const std::filesystem::path& data_dir, const std::filesystem::path& work_dir);

// Empties the data directory except the live "sockets" entry, recreates it, and removes a
// log directory that lies outside it. Never fails; failures are listed.
WipeReport wipe_data_directory();

}  // namespace quorrel::services::storage
