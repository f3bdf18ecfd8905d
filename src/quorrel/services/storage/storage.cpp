// Encrypted settings store file: load, persist, clear, and the data directory wipe.
#include "quorrel/services/storage/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "paths.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "support/fs.hpp"
#include "support/ids.hpp"
#include "support/utf8.hpp"
#include "support/json.hpp"

namespace quorrel::services::storage {

using storage::encryption::EncryptionService;
using nlohmann::json;
using support::make_error;

namespace {

std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string errno_message(int err) { return std::error_code(err, std::system_category()).message(); }

// The store that the encryption service saves derived keys through. A weak reference, so
// the registration ends with the store itself.
struct EngineRegistration {
  std::mutex mu;
  std::weak_ptr<StorageCache> store;
};

EngineRegistration& registration() {
  static EngineRegistration reg;
  return reg;
}

void register_engine_store(const std::shared_ptr<StorageCache>& store) {
  auto& reg = registration();
  std::lock_guard<std::mutex> lock(reg.mu);
  reg.store = store;
}

bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto a = inner.lexically_normal();
  const auto b = outer.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<StorageCache> engine_store() {
  auto& reg = registration();
  std::lock_guard<std::mutex> lock(reg.mu);
  return reg.store.lock();
}

std::string store_file_name() {
  return paths::is_local_api() ? ".storage.local.quv" : ".storage.quv";
}

StorageCache::StorageCache(std::filesystem::path path, WriteLock write_lock, json data,
                           bool private_dir)
    : path_(std::move(path)),
      write_lock_(write_lock ? std::move(write_lock) : std::make_shared<std::mutex>()),
      data_(std::make_unique<json>(std::move(data))),
      private_dir_(private_dir) {}

StorageCache::~StorageCache() = default;

Result<std::shared_ptr<StorageCache>> StorageCache::load(WriteLock write_lock) {
  auto path = paths::velk_base_dir() / store_file_name();
  json data = json::object();
  // A write cut short by a killed process leaves its temporary file behind.
  if (const auto removed = support::fs::remove_stale_temp_files(paths::velk_base_dir()); removed > 0)
    spdlog::info("StorageCache: removed {} stale temporary file(s)", removed);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    spdlog::info("StorageCache: no storage file at {}, starting empty", quoted(path));
  } else {
    auto text = support::fs::read_file(path);
    if (!text.ok()) return text.error();
    auto plain = EncryptionService::decrypt_storage_with_recovery(path, *text);
    if (!plain.ok()) return plain.error();
    if (auto read = support::json::parse(*plain); read.ok()) {
      json& parsed = read.value();
      if (parsed.is_object()) {
        data = std::move(parsed);
        spdlog::info("StorageCache: loaded and decrypted {} into memory", quoted(path));
      } else {
        // Owners expect an object; a bare value holds nothing any of them saved.
        spdlog::warn("StorageCache: storage root is a JSON {}, not an object, starting empty",
                     parsed.type_name());
      }
    } else {
      spdlog::warn("StorageCache: failed to parse decrypted storage as JSON ({}), starting empty",
                   read.error().message());
    }
  }

  std::shared_ptr<StorageCache> store(
      new StorageCache(std::move(path), std::move(write_lock), std::move(data), true));
  register_engine_store(store);
  return store;
}

std::shared_ptr<StorageCache> StorageCache::in_memory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  auto path = dir / ("ostrel-test-storage-" + support::ids::uuid_v4() + ".quv");
  return std::shared_ptr<StorageCache>(
      new StorageCache(std::move(path), std::make_shared<std::mutex>(), json::object(), false));
}

Status StorageCache::persist_locked(const json& value) {
  const auto parent = path_.parent_path();
  if (!parent.empty()) {
    if (private_dir_) {
      VELK_TRY(support::fs::create_private_dir(parent));
    } else {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return make_error("failed to create {}: {}", parent.string(), ec.message());
    }
  }
  std::string text;
  try {
    text = value.dump(2);
  } catch (const json::exception& e) {
    return make_error("failed to serialise storage: {}", e.what());
  }
  auto sealed = EncryptionService::encrypt_storage(text);
  if (!sealed.ok()) return sealed.error();
  std::lock_guard<std::mutex> write_guard(*write_lock_);
  return support::fs::atomic_write(path_, *sealed, 0600);
}

Status StorageCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  *data_ = json::object();
  std::lock_guard<std::mutex> write_guard(*write_lock_);
  if (::unlink(path_.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT) return support::ok_status();
    return make_error("failed to delete {}: {}", path_.string(), errno_message(err));
  }
  spdlog::info("StorageCache: cleared and deleted {}", quoted(path_));
  return support::ok_status();
}

void ensure_runtime_dirs(const std::filesystem::path& data_dir) {
  if (Status s = support::fs::create_private_dir(data_dir); !s.ok()) {
    spdlog::warn("ensure_runtime_dirs: failed to recreate {}: {}", quoted(data_dir),
                 s.error().message());
  }
  const auto client_dir = data_dir / "0";
  std::error_code ec;
  std::filesystem::create_directories(client_dir, ec);
  if (ec) {
    spdlog::warn("ensure_runtime_dirs: failed to recreate {}: {}", quoted(client_dir),
                 ec.message());
  }
}

WipeReport wipe_data_directory() {
  namespace fs = std::filesystem;
  WipeReport report;
  report.data_dir = paths::velk_base_dir();
  const auto& data_dir = report.data_dir;

  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) {
    ensure_runtime_dirs(data_dir);
    spdlog::warn("wipe_data_directory: could not read {} ({}); recreated empty", quoted(data_dir),
                 ec.message());
    return report;
  }
  // Collected first: removing entries while the listing is open may skip some.
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }

  for (const auto& entry : entries) {
    const std::string name = support::utf8::lossy(entry.path().filename().string());
    if (name == "sockets") {
      spdlog::info("wipe_data_directory: keeping runtime entry {}", name);
      continue;
    }
    std::error_code rm_ec;
    // A symbolic link is removed as a link; what it points to is left alone.
    const auto status = fs::symlink_status(entry.path(), rm_ec);
    if (!rm_ec) {
      if (fs::is_directory(status)) {
        fs::remove_all(entry.path(), rm_ec);
      } else {
        fs::remove(entry.path(), rm_ec);
      }
    }
    if (rm_ec) {
      spdlog::warn(
          "wipe_data_directory: failed to remove {}: {} (likely held open by an extension "
          "process)",
          name, rm_ec.message());
      report.failed.emplace_back(name, rm_ec.message());
    } else {
      spdlog::info("wipe_data_directory: removed {}", name);
      report.removed.push_back(name);
    }
  }

  ensure_runtime_dirs(data_dir);

  const auto log_dir = paths::logs_dir();
  std::error_code log_ec;
  if (!lies_inside(log_dir, data_dir) && fs::exists(log_dir, log_ec)) {
    const std::string label = "[external] " + log_dir.string();
    fs::remove_all(log_dir, log_ec);
    if (log_ec) {
      spdlog::warn("wipe_data_directory: failed to remove external log dir {}: {}",
                   quoted(log_dir), log_ec.message());
      report.failed.emplace_back(label, log_ec.message());
    } else {
      spdlog::info("wipe_data_directory: removed external log dir {}", quoted(log_dir));
      report.removed.push_back(label);
    }
  }
  return report;
}

}  // namespace quorrel::services::storage
