// Working-tree diff uploads: per-file sections, hunk parsing, the upload of the encrypted
// per-file archive.
#include "quorrel/services/diff/diff_service.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <unordered_set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/work_session.hpp"
#include "quorrel/services/diff/archive.hpp"
#include "quorrel/services/diff/sections.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/memory.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

namespace quorrel::services::diff {

namespace fs = std::filesystem;
using nlohmann::json;
using support::Error;

namespace {

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  support::lines::Reader lines(text);
  while (const auto line = lines.next()) f(*line);
}

std::string short_text(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, std::min(n, text.size())));
}

// "12.5s", "30s", "250ms".
std::string render_duration(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The origin the folder's repository names now, in the form projects are registered under.
support::Result<std::string> diff_folder_origin(const std::string& root) {
  auto repo = git::git2_repository::Git2Repository::open(fs::path(root));
  if (!repo.ok()) return repo.error();
  return repo->get_remotes().value_or("local");
}

// The archive as it is sent, read through the writer's own descriptor: the CRC of the bytes
// handed to the connection must be the one the writer kept while writing, and the last of
// them go only once it is. Whatever changed the file after it was written, the cloud never
// gets a whole body from it.
support::http::PartSource sent_as_written(const zip_format::WrittenArchive& archive) {
  struct Reading {
    int fd;
    std::uint64_t size;
    std::uint32_t want;
    std::uint64_t next = 0;
    uLong crc = 0;
  };
  auto r = std::make_shared<Reading>(Reading{archive.fd.get(), archive.size, archive.crc});
  support::http::PartSource source;
  source.size = archive.size;
  source.read = [r](std::uint64_t at, char* out, std::size_t n) -> Result<std::size_t> {
    if (at == 0) *r = Reading{r->fd, r->size, r->want};  // sent again from the start
    if (at != r->next) return Error("The archive could not be checked as it was sent: not uploaded");
    ssize_t got = 0;
    do {
      got = ::pread(r->fd, out, n, static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return support::make_error("Failed to read the archive: {}", std::strerror(errno));
    if (got == 0) return Error("The archive changed after it was written: not uploaded");
    r->crc = ::crc32_z(r->crc, reinterpret_cast<const Bytef*>(out), static_cast<std::size_t>(got));
    r->next += static_cast<std::uint64_t>(got);
    if (r->next == r->size && r->crc != r->want) return Error("The archive changed after it was written: not uploaded");
    return static_cast<std::size_t>(got);
  };
  return source;
}

fs::path descriptor_path(int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---- service ---------------------------------------------------------------------------------

bool is_valid_csha(std::string_view sha) {
  if (sha.size() != 40 && sha.size() != 64) return false;
  return std::all_of(sha.begin(), sha.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

DiffService::DiffService(std::shared_ptr<git::GitService> git, std::shared_ptr<api::ApiService> api,
                         fs::path working_folder, std::chrono::milliseconds upload_throttle,
                         DiffServiceOptions options)
    : git_(std::move(git)),
      api_(std::move(api)),
      working_folder_(std::move(working_folder)),
      upload_throttle_(upload_throttle),
      options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

void DiffService::clear_cache() const {
  std::lock_guard lock(upload_times_mutex_);
  upload_times_.clear();
}


// ---- splitting and hunks ---------------------------------------------------------------------

SectionMap DiffService::split_diff_by_file(std::string_view diff) {
  SectionMap sections;
  sections::for_each_section(diff, [&](std::string path, std::string_view text) {
    sections.insert_or_assign(std::move(path), std::string(text));
  });
  return sections;
}

std::vector<BlockChange> DiffService::parse_diff_file(std::string_view section) {
  sections::BlockReader reader;
  for_each_line(section, [&](std::string_view line) { reader.line(line); });
  return reader.take();
}

SectionFacts DiffService::read_section_facts(std::string_view section) {
  SectionFacts facts;
  for_each_line(section, [&](std::string_view line) {
    if (facts.hunks) return;
    if (sections::starts_with(line, "@@")) {
      facts.hunks = true;
    } else if (sections::starts_with(line, "new file mode ")) {
      facts.created = true;
    } else if (sections::starts_with(line, "deleted file mode ")) {
      facts.deleted = true;
    } else if (sections::starts_with(line, "Binary files ") || line == "GIT binary patch") {
      facts.binary = true;
    } else {
      for (std::string_view key : {"rename from ", "copy from "}) {
        if (sections::starts_with(line, key)) facts.source = sections::unquote_field(line.substr(key.size()));
      }
    }
  });
  return facts;
}

BlockMap DiffService::extract_file_metadata(std::string_view diff) {
  BlockMap map;
  sections::for_each_section(diff, [&](std::string path, std::string_view text) {
    auto blocks = parse_diff_file(text);
    if (blocks.empty()) {
      map.erase(path);
    } else {
      map.insert_or_assign(std::move(path), std::move(blocks));
    }
  });
  return map;
}

std::vector<LineRange> DiffService::block_changes_to_line_ranges(const std::vector<BlockChange>& blocks) {
  std::vector<LineRange> ranges;
  ranges.reserve(blocks.size());
  for (const auto& b : blocks) {
    const std::int32_t last =
        b.added >= 1 ? sections::saturate(static_cast<std::int64_t>(b.line) + b.added - 1) : b.line;
    ranges.push_back({b.line, last});
  }
  return ranges;
}

std::string DiffService::compute_diff_hash(std::string_view text) {
  return support::crypto::sha256_hex(text);
}
// ---- archive -----------------------------------------------------------------------------------

Result<FileHashes> DiffService::create_per_file_encrypted_zip(
    std::string_view diff, const RepositoryKey& key, const fs::path& archive_path,
    const std::map<std::string, file_state::FileIntentHistory>* intent_history,
    const FileHashes* accepted_hashes) {
  auto archive = DiffArchive::create(archive_path, intent_history, accepted_hashes);
  if (!archive.ok()) return archive.error();
  (*archive)->set_key(key);
  VELK_TRY((*archive)->add(diff));
  return (*archive)->finish();
}

FileHashes DiffService::accepted_file_hashes(const json& reply, FileHashes computed) {
  const json* accepted = support::json::member(reply, "acceptedFiles");
  if (accepted == nullptr || !accepted->is_array()) {
    spdlog::warn(
        "DIFFS: Upload reply carried no acceptedFiles; nothing is cached and the next publish "
        "re-sends in full");
    return {};
  }
  std::unordered_set<std::string_view> listed;
  for (const auto& item : *accepted) {
    if (item.is_string()) listed.insert(item.get_ref<const std::string&>());
  }
  // Moved over as they are, so that the two maps are never whole at once.
  FileHashes kept;
  for (auto it = computed.begin(); it != computed.end();) {
    auto next = std::next(it);
    if (listed.count(it->first) != 0) kept.insert(computed.extract(it));
    it = next;
  }
  return kept;
}

// ---- upload ------------------------------------------------------------------------------------

Result<json> upload_diffs_zip(api::ApiService& api, const zip_format::WrittenArchive& archive,
                              std::string_view origin, std::string_view csha,
                              const std::optional<std::string>& agent_id) {
  spdlog::debug("Uploading encrypted diffs zip for origin: {}", origin);
  if (!archive.fd.valid()) return Error("Failed to send the archive: it was not written");

  support::http::Request req = api::api_request(api.base_url(), "POST", "/repos/peers");
  auto text_part = [](std::string name, std::string_view value) {
    support::http::MultipartPart p;
    p.name = std::move(name);
    p.data = std::string(value);
    return p;
  };
  req.multipart.push_back(text_part("origin", origin));
  req.multipart.push_back(text_part("sha", csha));
  support::http::MultipartPart zip_part;
  zip_part.name = "zipFile";
  zip_part.source = sent_as_written(archive);
  zip_part.filename = "diffs.zip";
  zip_part.content_type = "application/zip";
  req.multipart.push_back(std::move(zip_part));
  if (agent_id) req.multipart.push_back(text_part("aid", *agent_id));

  auto res = api::send_with_token(api, std::move(req));
  if (!res.ok()) return res.error();
  if (!res->is_success()) return support::make_error("Failed to upload diffs zip: {}", res->body);
  auto value = support::json::parse(res->body);
  if (!value.ok()) return value.error();
  spdlog::info("Successfully uploaded diffs zip for {}", origin);
  return std::move(value).value();
}
Result<DiffUploadOutcome> DiffService::send_project_diffs(const DiffUploadRequest& request) const {
  // Both values reach the file system or a git command line.
  if (!support::fs::is_safe_name_component(request.client_id)) {
    return support::make_error("Invalid client id: {}", support::text::debug_quote(request.client_id));
  }
  if (!is_valid_csha(request.csha)) {
    return support::make_error("Invalid cSHA: {} (expected 40 or 64 hexadecimal digits)",
                               support::text::debug_quote(request.csha));
  }

  // The upload goes out for the session it starts in, or not at all.
  const api::WorkSession work = api::WorkSession::here(api_);
  const api::WorkSession::Scope bound(work);

  // 1. Throttle.
  if (request.last_upload_time && !request.force) {
    const auto now = options_.now();
    const auto elapsed = now > *request.last_upload_time ? now - *request.last_upload_time
                                                          : Clock::duration::zero();
    if (elapsed < upload_throttle_) {
      spdlog::info("DIFFS: sendProjectDiffs throttled (elapsed: {}, threshold: {})",
                   render_duration(elapsed), render_duration(upload_throttle_));
      return DiffUploadOutcome{DiffUploadSkipped{}};
    }
  }

  // 2. Fingerprint. A forced upload runs whatever it says, so it does not wait on a walk of
  // the whole tree: it records none, and the next unforced run takes one.
  std::optional<std::string> fingerprint;
  if (!request.force) {
    auto fingerprint_result = file_state::compute_workspace_fingerprint(request.root);
    if (!fingerprint_result.ok()) {
      return Error("Fingerprint error: " + fingerprint_result.error().message());
    }
    fingerprint = std::move(fingerprint_result).value();
  }

  // 3. Unchanged workspace.
  if (!request.force && request.last_fingerprint &&
      request.last_fingerprint->fingerprint == *fingerprint &&
      request.last_fingerprint->csha == request.csha) {
    spdlog::info("DIFFS: Workspace unchanged (fingerprint: {}), skipping git diff",
                 short_text(*fingerprint, 16));
    return DiffUploadOutcome{DiffUploadSkipped{fingerprint}};
  }

  spdlog::debug("DIFFS: Sending project diffs for {} (cSHA: {})", request.origin,
                short_text(request.csha, 8));

  // 5. Initial commit: the key cannot be derived without it.
  if (request.initial_commit.empty()) {
    spdlog::warn("DIFFS: No initial commit provided - cannot encrypt diffs");
    return Error("Initial commit required for zero-knowledge encryption");
  }

  // 6. Upload folder: the working folder itself, the user's alone whatever the umask. Not a
  // folder per client: every editor connection has a client id of its own, and a day of them
  // left a folder each.
  if (auto made = support::fs::create_private_dir(working_folder_); !made.ok()) {
    return support::make_error("Failed to create {}: {}", support::text::debug_quote(working_folder_.native()),
                               made.error().message());
  }

  // Every upload's archive is a file without a name, so two uploads never touch each other's
  // files and no other process can write into one between its check and its upload. It goes
  // when the upload ends, unless a failed one is kept.
  struct Cleanup {
    ~Cleanup() {
      // What the upload freed goes back to the system once it has been quiet for a moment:
      // a diff of many small sections leaves its free pages spread over the heap.
      support::memory::release_when_quiet();
    }
  } cleanup;

  // The folder's identity as the diff starts, compared again before anything is sent.
  auto origin_before = diff_folder_origin(request.root);
  if (!origin_before.ok()) return origin_before.error().context("Failed to read the repository's origin");

  // 12. Intent history, before the diff: it decides what the archive attributes.
  std::optional<file_state::FileState> state;
  if (auto loaded = file_state::load_file_state(request.client_id, request.root); loaded.ok()) {
    state = std::move(loaded).value();
  } else {
    spdlog::warn("DIFFS: Could not load file state for intent history: {}", loaded.error().message());
  }

  // 11. Key. The initial sync has derived it by now, or is still at it on its own thread: this
  // waits for that derivation rather than doing it again. Taken beside git: a first upload
  // derives it, and the archive keeps what comes meanwhile.
  auto derive = std::make_shared<std::packaged_task<storage::encryption::Key()>>(
      [initial = request.initial_commit, origin = request.origin] {
        return storage::encryption::EncryptionService::derive_repository_key(initial, origin);
      });
  std::future<storage::encryption::Key> key = derive->get_future();
  try {
    support::workers::run([derive] { (*derive)(); });
  } catch (const std::exception&) {
    (*derive)();
  }

  auto archive = DiffArchive::create_unnamed(working_folder_, state ? &state->intent_history : nullptr,
                                             request.accepted_hashes.get());
  if (!archive.ok()) return archive.error();
  DiffArchive& packer = **archive;
  const auto take_key = [&] {
    if (!packer.has_key()) packer.set_key(key.get());
  };

  // 7. Diff. An argument vector, options ended before the revision, the revision checked
  // above; prefixes and the internal diff fixed so that user settings cannot change the text.
  // The diff is read as git writes it and packed meanwhile, section by section: the archive is
  // nearly done when git ends. It stays git's bytes: a line of a file in another encoding must
  // reach the teammate as it is. An unforced upload that may find the same diff as last time
  // holds the text until its hash says whether to pack it.
  const std::vector<std::string> args = {
      "diff", "-b", "-U0", "--no-color", "--diff-algorithm=patience", "--no-ext-diff",
      "--src-prefix=a/", "--dst-prefix=b/", "--end-of-options", request.csha, "--"};
  std::string command_line = "git";
  for (const auto& a : args) command_line += " " + a;
  spdlog::info("DIFFS: Running command: {} in {}", command_line, request.root);
  const bool hold = !request.force && request.last_diff_hash.has_value();
  std::string held;
  support::crypto::Sha256Stream whole;
  std::uint64_t diff_bytes = 0;
  support::Status packed = support::ok_status();
  const auto git_started = std::chrono::steady_clock::now();
  // Never a stored output: the tree may have changed within the runner's cache time, and the
  // fingerprint recorded with this upload must describe the tree the diff was taken of.
  auto output = git_->command_streamed(request.root, args, [&](std::string_view bytes) {
    try {
      whole.update(bytes);
      diff_bytes += bytes.size();
      if (hold) {
        held.append(bytes);
        return true;
      }
      if (!packer.has_key() && key.wait_for(std::chrono::seconds(0)) == std::future_status::ready) take_key();
      packed = packer.add(bytes);
    } catch (const std::exception& e) {
      packed = support::make_error("Failed to pack the diff: {}", e.what());
    }
    return packed.ok();
  });
  if (!packed.ok()) return packed.error();
  if (!output.ok()) {
    const bool unknown_revision = output.error().contains("bad revision") || output.error().contains("unknown revision") ||
                                  output.error().contains("bad object");
    spdlog::warn("DIFFS: git diff command failed: {}{}", output.error().message(),
                 unknown_revision ? fmt::format(". This could indicate the cSHA {} doesn't exist locally.", request.csha)
                                  : std::string());
    return Error("git diff failed: " + output.error().message());
  }
  const double git_ms = ms_since(git_started);
  const auto packed_from = std::chrono::steady_clock::now();
  const std::string diff_hash = whole.hex_digest();

  // 8. Empty diff: uploaded once, as an archive listing no file, when the tree has come back
  // to the cSHA after changes went out; teammates would see those changes forever otherwise.
  if (hold ? support::text::trim(held).empty() : packer.blank()) {
    if (!request.last_diff_hash || *request.last_diff_hash == diff_hash) {
      spdlog::info("DIFFS: No changes to upload for {} (working tree matches cSHA {})", request.origin,
                   short_text(request.csha, 8));
      if (!fingerprint) {
        if (auto taken = file_state::compute_workspace_fingerprint(request.root); taken.ok()) fingerprint = *taken;
      }
      return DiffUploadOutcome{DiffUploadSkipped{fingerprint}};
    }
    spdlog::info("DIFFS: Working tree of {} is back at cSHA {}; uploading that no changes remain",
                 request.origin, short_text(request.csha, 8));
  }

  // 9. Same diff as last time.
  if (!request.force && request.last_diff_hash && *request.last_diff_hash == diff_hash) {
    spdlog::info("DIFFS: Diff unchanged since last upload (hash: {}), skipping upload",
                 short_text(diff_hash, 16));
    return DiffUploadOutcome{DiffUploadSkipped{fingerprint}};
  }

  // 10.
  spdlog::info("DIFFS: Generated diff ({} bytes; git ran {:.1f} ms)", diff_bytes, git_ms);

  // 13. Archive: what is left of it.
  try {
    take_key();
  } catch (const std::exception& e) {
    return support::make_error("Failed to derive encryption key: {}", e.what());
  }
  if (hold) {
    VELK_TRY(packer.add(held));
    std::string().swap(held);
  }
  auto computed = packer.finish();
  if (!computed.ok()) return computed.error();
  const zip_format::WrittenArchive written = packer.take_written();
  archive->reset();
  spdlog::info("DIFFS: Created encrypted zip: {} bytes ({:.1f} ms after git)", written.size, ms_since(packed_from));

  // 14.-15. Upload.
  // The encrypted archive of the latest failure of this project is kept for debugging until
  // the project's next upload: one file per project, whichever connection made it, since
  // every connection has a client id of its own.
  const fs::path kept = working_folder_ / ("failed-" + repo::hash_path(std::string_view(request.root)) + ".zip");
  // The remote may have changed while the diff was made: then the folder holds another
  // repository, and this diff must not leave under the identity it no longer has.
  auto origin_now = diff_folder_origin(request.root);
  if (!origin_now.ok()) return origin_now.error().context("Failed to read the repository's origin");
  if (*origin_now != *origin_before) {
    spdlog::warn("DIFFS: The origin of {} changed from {} to {} while its diff was made; not uploading",
                 request.root, *origin_before, *origin_now);
    return support::make_error("The repository's origin changed while its diff was made (now {}, not {}): not uploaded",
                               *origin_now, *origin_before);
  }
  if (options_.before_send) options_.before_send(descriptor_path(written.fd.get()));
  auto reply = upload_diffs_zip(*api_, written, request.origin, request.csha, request.agent_id);
  if (!reply.ok()) {
    spdlog::warn("DIFFS: Failed to upload diffs: {}", reply.error().message());
    // Nothing of a session that has ended is kept in the working folder.
    if (!work.current()) return reply.error();
    remove_quietly(kept);
    if (::linkat(AT_FDCWD, descriptor_path(written.fd.get()).c_str(), AT_FDCWD, kept.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      // A session's end that came between the check and the link has already emptied the
      // folder: the link is taken back.
      if (!work.current()) {
        remove_quietly(kept);
        return reply.error();
      }
      spdlog::info("DIFFS: Temporary files kept for debugging:");
      spdlog::info("  - Zip: {}", support::text::debug_quote(kept.native()));
    } else {
      spdlog::info("DIFFS: The failed archive could not be kept for debugging: {}", std::strerror(errno));
    }
    return reply.error();
  }

  // 16.
  spdlog::debug("DIFFS: Successfully uploaded diffs for {}: {}", request.origin,
                support::json::dump(*reply));
  remove_quietly(kept);
  FileHashes accepted = accepted_file_hashes(*reply, std::move(computed).value());

  // 17. The history went out with this upload. Without any, the file is left as it is: a
  // synced rewrite of it would hold every upload up for nothing.
  const auto has_history = [](const file_state::FileState& s) {
    return std::any_of(s.intent_history.begin(), s.intent_history.end(),
                       [](const auto& entry) { return !entry.second.records.empty(); });
  };
  if (state && has_history(*state)) {
    state->clear_all_intent_history();
    if (auto saved = file_state::save_file_state(request.client_id, request.root, *state); !saved.ok()) {
      spdlog::warn("DIFFS: Failed to clear intent history after upload: {}", saved.error().message());
    } else {
      spdlog::info("DIFFS: Cleared intent history after successful upload");
    }
  }
  {
    std::lock_guard lock(upload_times_mutex_);
    upload_times_[{request.client_id, request.root}] = options_.now();
  }

  // 18. Cleanup runs on return. 19.
  spdlog::debug("DIFFS: Uploaded diff hash: {}", short_text(diff_hash, 16));
  return DiffUploadOutcome{DiffUploadUploaded{diff_hash, fingerprint, std::move(accepted)}};
}

}  // namespace quorrel::services::diff
