// Encrypted settings store file: load, persist, clear, and the data directory wipe.
#include "quorrel/services/storage/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/storage/encryption.hpp"
#include "support/fs.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/utf8.hpp"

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
  return support::paths::is_local_api() ? ".storage.local.quv" : ".storage.quv";
}

StorageCache::StorageCache(std::filesystem::path path, WriteLock write_lock, json data,
                           bool temporary)
    : path_(std::move(path)),
      write_lock_(write_lock ? std::move(write_lock) : std::make_shared<std::mutex>()),
      data_(std::make_shared<const json>(std::move(data))),
      temporary_(temporary) {}

StorageCache::~StorageCache() {
  // Nothing reads a temporary store's file once the store is gone.
  if (temporary_) ::unlink(path_.c_str());
}

Result<std::shared_ptr<StorageCache>> StorageCache::load(WriteLock write_lock) {
  auto path = support::paths::velk_base_dir() / store_file_name();
  json data = json::object();
  // A write cut short by a killed process leaves its temporary file behind.
  if (const auto removed = support::fs::remove_stale_temp_files(support::paths::velk_base_dir()); removed > 0)
    spdlog::info("StorageCache: removed {} stale temporary file(s)", removed);

  // The store holds the sign-in's tokens: only a file of the user's own that nobody else may
  // write is read. Only a missing file means a first start; anything else would hide the
  // user's settings and have the next write replace them.
  auto text = support::fs::read_private_file(path);
  if (!text.ok() && text.error().is(support::ErrorKind::not_found)) {
    spdlog::info("StorageCache: no storage file at {}, starting empty", quoted(path));
  } else {
    if (!text.ok()) return make_error("cannot read the storage file {}: {}", quoted(path), text.error().message());
    // Whatever cannot be read is kept beside the store, never replaced by the first write.
    auto set_aside = [&](const std::string& why) {
      auto moved = support::fs::move_aside(path, "unreadable");
      if (moved.ok()) {
        spdlog::warn("StorageCache: {} ({}); moved it to {} and starting empty", quoted(path), why,
                     quoted(*moved));
      } else {
        spdlog::error("StorageCache: {} ({}) and it could not be moved aside: {}", quoted(path), why,
                      moved.error().message());
      }
    };
    auto plain = EncryptionService::decrypt_storage_with_recovery(path, *text);
    if (!plain.ok()) {
      set_aside("cannot be decrypted: " + plain.error().message());
    } else if (auto read = support::json::parse(*plain); !read.ok()) {
      set_aside("not JSON: " + read.error().message());
    } else if (!read->is_object()) {
      // Owners expect an object; a bare value holds nothing any of them saved.
      set_aside(fmt::format("the storage root is a JSON {}, not an object", read->type_name()));
    } else {
      data = std::move(read).value();
      spdlog::info("StorageCache: loaded and decrypted {} into memory", quoted(path));
    }
  }

  std::shared_ptr<StorageCache> store(
      new StorageCache(std::move(path), std::move(write_lock), std::move(data), false));
  register_engine_store(store);
  return store;
}

std::shared_ptr<StorageCache> StorageCache::in_memory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  auto path = dir / ("ostrel-test-storage-" + support::ids::uuid_v4() + ".quv");
  return std::shared_ptr<StorageCache>(
      new StorageCache(std::move(path), std::make_shared<std::mutex>(), json::object(), true));
}

StorageCache::Value StorageCache::current() const {
  std::lock_guard<std::mutex> lock(value_mu_);
  return data_;
}

Status StorageCache::publish_locked(std::shared_ptr<const json> next) {
  VELK_TRY(persist_locked(*next));
  std::lock_guard<std::mutex> lock(value_mu_);
  data_ = std::move(next);
  return support::ok_status();
}

Status StorageCache::persist_locked(const json& value) {
  const auto parent = path_.parent_path();
  if (!parent.empty()) {
    if (!temporary_) {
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
  } catch (const json::type_error& e) {
    // One value that is not UTF-8 must not stop every later save: it is stored with the
    // replacement character instead.
    spdlog::warn("StorageCache: storage holds text that is not UTF-8 ({}); saving it with replacement characters",
                 e.what());
    text = value.dump(2, ' ', false, json::error_handler_t::replace);
  }
  auto sealed = EncryptionService::encrypt_storage(text);
  if (!sealed.ok()) return sealed.error();
  std::lock_guard<std::mutex> write_guard(*write_lock_);
  return support::fs::atomic_write(path_, *sealed, 0600);
}

Status StorageCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  {
    std::lock_guard<std::mutex> value_lock(value_mu_);
    data_ = std::make_shared<const json>(json::object());
  }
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
  if (Status s = support::fs::create_private_dir(client_dir); !s.ok()) {
    spdlog::warn("ensure_runtime_dirs: failed to recreate {}: {}", quoted(client_dir), s.error().message());
  }
}

namespace {

// `prefix`, lower-case hexadecimal digits, then `suffix`.
bool is_hex_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  name.remove_suffix(suffix.size());
  return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos;
}

// An upload's diff or archive; a folder of one upload's files as earlier versions left them.
bool is_upload_file(const std::string& name) {
  return is_hex_name(name, "upload-", ".diff") || is_hex_name(name, "upload-", ".zip");
}
bool is_upload_folder(const std::string& name) { return is_hex_name(name, "upload-", ""); }

// The archive a failed upload keeps.
bool is_failed_archive(const std::string& name) { return is_hex_name(name, "failed-", ".zip"); }

bool is_graph_archive(const std::string& name) {
  return name.rfind("graph_", 0) == 0 && (name.ends_with(".json") || name.ends_with(".json.gz"));
}

// Every folder under `root` (itself included), links not followed.
std::vector<std::filesystem::path> folders_under(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  out.push_back(root);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) out.push_back(it->path());
  }
  return out;
}

}  // namespace

std::size_t sweep_leftovers(const std::filesystem::path& data_dir, const std::filesystem::path& work_dir) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  for (const auto& root : {data_dir, work_dir}) {
    for (const auto& dir : folders_under(root)) removed += support::fs::remove_stale_temp_files(dir);
  }
  // The working folder holds the uploads' files, and earlier versions' client folders with
  // theirs.
  std::vector<fs::path> work_folders = {work_dir};
  std::error_code ec;
  for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) work_folders.push_back(it->path());
  }
  for (const auto& dir : work_folders) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      const auto type = it->symlink_status(type_ec).type();
      std::error_code rm_ec;
      if (type == fs::file_type::directory && is_upload_folder(name)) {
        fs::remove_all(it->path(), rm_ec);
      } else if (type == fs::file_type::regular &&
                 (is_failed_archive(name) || is_upload_file(name) || (dir == work_dir && is_graph_archive(name)))) {
        fs::remove(it->path(), rm_ec);
      } else {
        continue;
      }
      if (rm_ec) {
        spdlog::warn("sweep: could not remove {}: {}", quoted(it->path()), rm_ec.message());
      } else {
        ++removed;
      }
    }
  }
  // Earlier versions made a folder per editor connection: those left empty go.
  for (std::size_t i = 1; i < work_folders.size(); ++i) {
    std::error_code rm_ec;
    if (fs::is_empty(work_folders[i], rm_ec) && !rm_ec) fs::remove(work_folders[i], rm_ec);
  }
  if (removed > 0) spdlog::info("sweep: removed {} leftover(s) of interrupted writes and uploads", removed);
  return removed;
}

WipeReport wipe_data_directory() {
  namespace fs = std::filesystem;
  WipeReport report;
  report.data_dir = support::paths::velk_base_dir();
  const auto& data_dir = report.data_dir;

  // Collected first: removing entries while the listing is open may skip some.
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // A folder that cannot be listed keeps what is in it: the wipe failed, and callers must say
  // so. A missing one holds nothing.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    spdlog::warn("wipe_data_directory: could not list {} ({}); its entries stay", quoted(data_dir),
                 ec.message());
    report.failed.emplace_back(support::utf8::lossy(data_dir.string()), ec.message());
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

  const auto log_dir = support::paths::logs_dir();
  std::error_code log_ec;
  if (!lies_inside(log_dir, data_dir) && fs::exists(log_dir, log_ec)) {
    const std::string label = "[external] " + log_dir.string();
    {
      // The log's writer opens a new file in a new folder for the lines that follow.
      const support::logging::FileHold held;
      fs::remove_all(log_dir, log_ec);
    }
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
