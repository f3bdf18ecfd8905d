// The encrypted per-file diff archive, packed while the diff is read: the archive's calls,
// the packing jobs on kept threads, and the writer that puts their work in the file in the
// diff's order.
#include "quorrel/services/diff/archive.hpp"

#include <zlib.h>

#include <cstring>
#include <ctime>
#include <utility>

#include "quorrel/services/diff/archive_state.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

namespace quorrel::services::diff {

using namespace archive_parts;
using namespace packing;
using namespace zip_format;

namespace fs = std::filesystem;

// Runs the packing jobs and writes their results in the diff's order, whatever order the jobs
// finish in. Output takes its place in the queue before it is packed; a thread that marks an item
// ready also writes what is ready at the front, unless another is already writing. One mutex
// guards the jobs, the queue, the pending count and the writer's error. A caller creates the
// archive, sets the key before or while adding text, calls finish and then takes the file.
void DiffArchive::State::submit(std::function<void()> job) {
  std::unique_lock lock(mutex);
  jobs.push_back(std::move(job));
  if (running >= threads) return;
  ++running;
  lock.unlock();
  try {
    support::workers::run([this] { take_jobs(); });
  } catch (const std::exception&) {
    lock.lock();
    --running;  // run here, while waiting or at the end
  }
}

void DiffArchive::State::run_first_job(std::unique_lock<std::mutex>& lock) {
  auto job = std::move(jobs.front());
  jobs.pop_front();
  lock.unlock();
  job();
  job = nullptr;
  lock.lock();
}

void DiffArchive::State::take_jobs() {
  std::unique_lock lock(mutex);
  while (!jobs.empty()) run_first_job(lock);
  // The queue was seen empty under this same lock, so a job that submit left to the running
  // threads has been taken; one pushed later finds room for a new thread.
  --running;
  changed.notify_all();
}

// Callers loop and test their condition again. A job for which no thread could be started is run
// here, so waiting still makes progress.
void DiffArchive::State::help_or_wait(std::unique_lock<std::mutex>& lock) {
  if (!jobs.empty()) {
    run_first_job(lock);
    return;
  }
  changed.wait(lock);
}

// Returns with no job queued or running and no write going on, so finish can then read the records
// without the lock.
void DiffArchive::State::settle() {
  std::unique_lock lock(mutex);
  write_ready(lock);
  while (!jobs.empty() || running > 0 || writing || (!queue.empty() && !error)) help_or_wait(lock);
}

// Drops jobs not yet started and waits for the running ones, which refer to this State. Items of
// dropped jobs never become ready and block those behind them, so the archive cannot go on after
// this.
void DiffArchive::State::stop_jobs() {
  std::unique_lock lock(mutex);
  jobs.clear();
  while (running > 0 || writing) changed.wait(lock);
}

void DiffArchive::State::ready(std::unique_lock<std::mutex>& lock, WriteItem& item) {
  item.ready = true;
  write_ready(lock);
}

// Needs the lock held, and lets it go during each write. With items 1 and 3 ready and 2 still
// packing, 1 is written and 3 waits until 2 is marked ready. A caller that finds another thread
// writing may leave, since that thread checks the front again under the lock before it stops.
void DiffArchive::State::write_ready(std::unique_lock<std::mutex>& lock) {
  if (writing) return;
  writing = true;
  while (!queue.empty() && queue.front().ready) {
    WriteItem item = std::move(queue.front());
    queue.pop_front();
    // The flags are copied under the lock because drop may set them during the write. After a
    // first error, ready items are still taken off to release their share of pending, but not
    // written.
    const bool failed = error.has_value();
    std::vector<bool> dropped;
    for (const auto& part : item.parts) dropped.push_back(part.record->dropped);
    const bool record_dropped = item.record != nullptr && item.record->dropped;
    lock.unlock();
    std::optional<Error> e = failed ? std::nullopt : item.failure;
    if (!failed && !e) {
      if (auto written = write_item(item, dropped, record_dropped); !written.ok()) e = written.error();
    }
    const std::size_t freed = item.pending;
    if (item.packed.pooled) packed_buffers.give(std::move(item.packed.data));
    entries.give(std::move(item.bytes));
    item = WriteItem{};  // its memory goes before the lock is taken again
    lock.lock();
    if (e && !error) error = std::move(e);
    pending -= freed;
    changed.notify_all();
  }
  writing = false;
  changed.notify_all();
}

support::Status DiffArchive::State::write_item(WriteItem& item, const std::vector<bool>& dropped, bool record_dropped) {
  switch (item.kind) {
    case WriteItem::Kind::whole: {
      // Parts lie end to end, so a dropped one is stepped over. With parts of 300, 200 and 400
      // bytes and the second dropped, the third is cut from 500 and its entry starts 300 after the
      // first.
      std::size_t at = 0;
      for (std::size_t k = 0; k < item.parts.size(); ++k) {
        const auto& part = item.parts[k];
        if (!dropped[k]) {
          FileRecord& r = *part.record;
          r.offset = file.position();
          r.sizes = part.sizes;
          VELK_TRY(file.append(std::string_view(item.bytes).substr(at, part.bytes)));
          r.written = true;
        }
        at += part.bytes;
      }
      return support::ok_status();
    }
    case WriteItem::Kind::open: {
      // A later section of the same path came before this one was begun: nothing of it goes.
      if (record_dropped) {
        skipping = item.record;
        return support::ok_status();
      }
      open_entry = item.record;
      open_entry->offset = file.position();
      open_entry->sizes = {};
      std::string header;
      put_local_header(header, entry_name(open_entry->path), 0, when, {});
      return file.append(header);
    }
    case WriteItem::Kind::piece: {
      if (skipping == item.record || open_entry == nullptr) return support::ok_status();
      EntrySizes& sizes = open_entry->sizes;
      // Joins the checksum so far with the piece's own, which needs the piece's length before
      // compression, not its packed size.
      sizes.crc = static_cast<std::uint32_t>(
          ::crc32_combine(sizes.crc, item.packed.crc, static_cast<z_off_t>(item.packed.digits)));
      sizes.packed += item.packed.size;
      sizes.plain += item.packed.digits;
      return file.append(std::string_view(item.packed.data.get(), item.packed.size));
    }
    case WriteItem::Kind::close: {
      if (skipping == item.record || open_entry == nullptr) {
        skipping = nullptr;
        return support::ok_status();
      }
      // The header went out with empty sizes; the sums over the pieces replace them now. Only a
      // record marked written is listed in the directory.
      FileRecord& r = *std::exchange(open_entry, nullptr);
      VELK_TRY(patch_local_sizes(file, r.offset, r.sizes));
      r.written = true;
      return support::ok_status();
    }
  }
  return support::ok_status();
}

// Fixes the item's place in the file before it is packed. The returned reference may be used until
// the item is marked ready; then the writer may take it away.
WriteItem& DiffArchive::State::enqueue(WriteItem item) {
  std::lock_guard lock(mutex);
  pending += item.pending;
  return queue.emplace_back(std::move(item));
}

void DiffArchive::State::enqueue_ready(WriteItem item) {
  std::unique_lock lock(mutex);
  item.ready = true;
  queue.push_back(std::move(item));
  write_ready(lock);
}

void DiffArchive::State::mark_ready(WriteItem& item) {
  std::unique_lock lock(mutex);
  ready(lock, item);
}

void DiffArchive::State::wait_for_room() {
  std::unique_lock lock(mutex);
  while (pending > kMaxPendingBytes && !error) help_or_wait(lock);
}

std::optional<Error> DiffArchive::State::failure() {
  std::lock_guard lock(mutex);
  if (reader_error) return reader_error;
  return error;
}

Result<std::unique_ptr<DiffArchive>> DiffArchive::create(
    const fs::path& path, const std::map<std::string, file_state::FileIntentHistory>* intent_history,
    const FileHashes* accepted_hashes) {
  auto state = std::make_unique<State>();
  state->history = intent_history;
  state->accepted = accepted_hashes;
  state->when = dos_time(std::time(nullptr));
  state->path = path;
  VELK_TRY(state->file.open(path));
  return std::unique_ptr<DiffArchive>(new DiffArchive(std::move(state)));
}

Result<std::unique_ptr<DiffArchive>> DiffArchive::create_unnamed(
    const fs::path& folder, const std::map<std::string, file_state::FileIntentHistory>* intent_history,
    const FileHashes* accepted_hashes) {
  auto state = std::make_unique<State>();
  state->history = intent_history;
  state->accepted = accepted_hashes;
  state->when = dos_time(std::time(nullptr));
  state->path = folder / "(unnamed archive)";
  VELK_TRY(state->file.open_unnamed(folder));
  return std::unique_ptr<DiffArchive>(new DiffArchive(std::move(state)));
}

WrittenArchive DiffArchive::take_written() {
  if (!state_->finished) return {};
  return state_->file.take();
}

DiffArchive::DiffArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}

DiffArchive::~DiffArchive() {
  // Running jobs use the State and may write to the file, so they end before it is discarded.
  state_->stop_jobs();
  state_->file.discard();
}

// A second key is ignored, as sections may already be sealed under the first. Held sections are
// handed on in the order they came.
void DiffArchive::set_key(const RepositoryKey& key) {
  State& s = *state_;
  if (s.key) return;
  s.key = support::crypto::Bytes(key.begin(), key.end());
  while (!s.held.empty()) {
    auto section = std::move(s.held.front());
    s.held.pop_front();
    s.hand_on(std::move(section));
  }
}

bool DiffArchive::has_key() const { return state_->key.has_value(); }

support::Status DiffArchive::add(std::string_view bytes) {
  State& s = *state_;
  if (auto failed = s.failure()) return *failed;
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    if (nl == nullptr) {
      s.carry.append(bytes);
      break;
    }
    const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data());
    // Only a line split between calls goes through carry. After "ab" and then "c\nd", the line
    // "abc" is handled and "d" is kept.
    if (s.carry.empty()) {
      s.on_line(bytes.substr(0, n), true);
    } else {
      s.carry.append(bytes.substr(0, n));
      s.on_line(s.carry, true);
      s.carry.clear();
    }
    bytes.remove_prefix(n + 1);
    if (s.reader_error) return *s.reader_error;
  }
  // Reading has waited for room already, each time it handed work on.
  if (auto failed = s.failure()) return *failed;
  return support::ok_status();
}

bool DiffArchive::blank() const {
  const State& s = *state_;
  return s.records.empty() && !s.section && s.preamble_blank && support::text::trim(s.preamble).empty() &&
         support::text::trim(s.carry).empty();
}

Result<FileHashes> DiffArchive::finish() {
  State& s = *state_;
  if (!s.carry.empty()) {
    s.on_line(s.carry, false);
    s.carry.clear();
  }
  s.end_section();
  if (!s.key) return Error("Failed to encrypt content: no repository key");
  if (s.records.empty() && !(s.preamble_blank && support::text::trim(s.preamble).empty())) {
    return Error("No file diffs to process");
  }
  // The last short sections are packed here: for a small diff, that is all of it.
  {
    std::unique_lock lock(s.mutex);
    // With no job waiting or running, the last batch is packed on this thread rather than on a new
    // one.
    const bool idle = s.jobs.empty() && s.running == 0;
    lock.unlock();
    s.flush_batch(idle);
  }
  s.settle();
  if (auto failed = s.failure()) return *failed;
  VELK_TRY(s.write_manifest_and_directory());
  // Nothing leaves that a reader would not find whole: a fault of the writer's is an error here,
  // never an upload reported done.
  VELK_TRY(check_archive(s.file.descriptor(), s.path.native()));
  s.finished = true;
  return s.take_hashes();
}

}  // namespace quorrel::services::diff
