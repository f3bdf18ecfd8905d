// The diff archive's state while it is made, shared by the files that make it: the sections
// as they are read, the packing jobs, and the writer that puts them in the file in order.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/services/diff/archive.hpp"
#include "quorrel/services/diff/packing.hpp"
#include "quorrel/services/diff/sections.hpp"
#include "quorrel/services/diff/zip_format.hpp"
#include "support/crypto.hpp"

namespace quorrel::services::diff {

namespace archive_parts {

using support::Error;

// A section longer than this is encrypted as it arrives and packed in pieces of kPieceBytes,
// side by side; each piece's block ends on a byte boundary, so the pieces join as they are.
inline constexpr std::size_t kPieceBytes = 1024 * 1024;
// Shorter sections are packed whole, several to a job, in batches of this much text.
inline constexpr std::size_t kBatchBytes = 256 * 1024;
// Text handed to the packing threads and not yet in the file, counted as its digits; past it,
// reading waits. Enough for a piece on each packing thread: read further ahead, on a busy or a
// single core, it only takes fresh memory.
inline constexpr std::size_t kMaxPendingBytes = 8 * 1024 * 1024;
// Batches that can be in flight at once; as many of their strings are kept for the next ones.
inline constexpr std::size_t kBatchesInFlight = kMaxPendingBytes / (2 * kBatchBytes);
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
// At least what an entry's local header takes: its fields, its name (a digest's 64 digits and
// ".enc") and any 64-bit sizes.
inline constexpr std::size_t kEntryHeaderRoom = 128;
// Text before the first section is kept only to tell whether it was blank.
inline constexpr std::size_t kPreambleKept = 64 * 1024;

inline unsigned packing_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

inline std::string entry_name(std::string_view path) { return support::crypto::sha256_hex(path) + ".enc"; }

// One file section of the diff as the manifest and the zip directory list it. Kept for every
// file until the archive ends, so kept small: digests and nonces as bytes, line ranges in the
// archive's one list.
struct FileRecord {
  std::string path;
  // A later section named the same path: the later one is listed. Set under the pipeline's
  // lock, since the writer reads it.
  bool dropped = false;
  // Set by whoever packs it, read once the packing is over.
  bool unchanged = false;
  bool hashed = false;
  std::array<std::uint8_t, 32> hash{};  // SHA-256 of the section
  std::array<std::uint8_t, kNonceBytes> iv{};
  std::array<std::uint8_t, kTagBytes> tag{};
  // Its line ranges: that many of the archive's list from the first.
  std::uint32_t first_range = 0;
  std::uint32_t range_count = 0;
  nlohmann::json intents;  // null, or the intent ranges of a file with history
  // The writer's: where its entry went, once written.
  bool written = false;
  std::uint64_t offset = 0;
  zip_format::EntrySizes sizes;

  std::string hash_hex() const { return support::crypto::hex_encode(hash.data(), hash.size()); }
};

// Copies the bytes of a digest, nonce or tag into a record's field of that length.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, const support::crypto::Bytes& from) {
  std::copy_n(from.begin(), std::min(N, from.size()), to.begin());
}

// Looks records up by path without a copy of it.
struct RecordByPath {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  std::size_t operator()(const FileRecord* r) const { return (*this)(std::string_view(r->path)); }
  bool operator()(const FileRecord* a, const FileRecord* b) const { return a->path == b->path; }
  bool operator()(const FileRecord* a, std::string_view b) const { return a->path == b; }
  bool operator()(std::string_view a, const FileRecord* b) const { return a == b->path; }
};

// One part of what is written to the archive, in the diff's order: whole small entries, or a
// long entry's header, pieces and end.
struct WriteItem {
  enum class Kind { whole, open, piece, close };
  Kind kind = Kind::whole;
  bool ready = false;
  std::size_t pending = 0;  // bytes counted against kMaxPendingBytes until written
  std::optional<Error> failure;
  // open, piece, close
  FileRecord* record = nullptr;
  // whole: the entries laid out one after another, each its local header and packed digits
  struct Part {
    FileRecord* record;
    std::size_t bytes;  // header and data
    zip_format::EntrySizes sizes;
  };
  std::vector<Part> parts;
  std::string bytes;
  // piece
  packing::PackedDigits packed;
};

// A section of the diff while its lines come in, and after, until it is handed on.
struct OpenSection {
  sections::HeaderPath header;
  FileRecord* record = nullptr;  // once its path is known
  std::vector<std::string> head;  // its lines until the path is known, when the header could not tell
  std::string text;               // its bytes not yet handed on
  std::uint64_t size = 0;         // its bytes so far
  bool has_lines = false;
  sections::BlockReader blocks;
  std::optional<sections::AddedLineReader> added;
  const file_state::FileIntentHistory* history = nullptr;
  std::optional<std::string> expected;  // the accepted hash, when it decides whether it is sent
  // Encrypted as it arrives.
  bool streaming = false;
  std::unique_ptr<support::crypto::Aes256GcmEncryptor> cipher;
  std::unique_ptr<support::crypto::Sha256Stream> hasher;
};

struct SmallSection {
  FileRecord* record;
  std::size_t at;  // its text in the batch's
  std::size_t size;
  std::optional<std::string> expected;
};

}  // namespace archive_parts

struct DiffArchive::State {
  using Error = support::Error;

  // Reader side: the caller's thread only.
  const std::map<std::string, file_state::FileIntentHistory>* history = nullptr;
  const FileHashes* accepted = nullptr;
  std::optional<support::crypto::Bytes> key;
  std::string carry;  // a line not yet ended
  std::unique_ptr<archive_parts::OpenSection> section;
  std::deque<std::unique_ptr<archive_parts::OpenSection>> held;  // ended, waiting for the key
  std::vector<archive_parts::SmallSection> batch;
  std::string batch_text;  // the texts of batch, one after another
  std::size_t batch_bytes = 0;
  std::string spare_text;  // an ended section's, for the next one's
  std::deque<archive_parts::FileRecord> records;  // in the diff's order; never moved once made
  std::unordered_set<archive_parts::FileRecord*, archive_parts::RecordByPath, archive_parts::RecordByPath> by_path;
  std::vector<LineRange> ranges;  // every record's line ranges, one after another
  std::string preamble;
  bool preamble_blank = true;
  std::optional<Error> reader_error;
  zip_format::DosTime when;
  std::filesystem::path path;
  bool finished = false;

  // Shared with the packing threads, under mutex.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  unsigned running = 0;        // threads taking jobs
  unsigned threads = archive_parts::packing_threads();
  std::deque<archive_parts::WriteItem> queue;  // elements stay where they are while others come and go
  std::size_t pending = 0;
  bool writing = false;
  std::optional<Error> error;
  // The writer's: one thread at a time, marked by `writing`.
  zip_format::ArchiveFile file;
  archive_parts::FileRecord* skipping = nullptr;  // a dropped long entry whose parts are not written
  archive_parts::FileRecord* open_entry = nullptr;  // a long entry begun and not yet ended
  // A piece's ciphertext, and its packed digits; whole short sections fit them too.
  packing::BufferPool sealed_buffers{archive_parts::kPieceBytes + archive_parts::kTagBytes};
  packing::BufferPool packed_buffers{packing::packed_bound(archive_parts::kPieceBytes + archive_parts::kTagBytes)};
  // Batches' texts, and their packed entries: apart, so that each is taken with room it had.
  packing::StringPool texts{2 * archive_parts::kPieceBytes, archive_parts::kBatchesInFlight};
  packing::StringPool entries{2 * archive_parts::kPieceBytes, archive_parts::kBatchesInFlight};

  ~State() { stop_jobs(); }

  // ---- jobs ----

  void submit(std::function<void()> job);

  // Runs the first waiting job with `lock` let go meanwhile; its captures go before the lock
  // is taken again.
  void run_first_job(std::unique_lock<std::mutex>& lock);

  void take_jobs();

  // Runs one waiting job here, or waits for a change; under `lock`.
  void help_or_wait(std::unique_lock<std::mutex>& lock);

  // Every job done, everything written.
  void settle();

  void stop_jobs();

  // ---- writing ----

  // Marks an item packed and writes what is ready; under `lock`.
  void ready(std::unique_lock<std::mutex>& lock, archive_parts::WriteItem& item);

  void write_ready(std::unique_lock<std::mutex>& lock);

  support::Status write_item(archive_parts::WriteItem& item, const std::vector<bool>& dropped, bool record_dropped);

  // Queues an item to be packed, in the diff's order.
  archive_parts::WriteItem& enqueue(archive_parts::WriteItem item);

  // Queues an item that needs no packing.
  void enqueue_ready(archive_parts::WriteItem item);

  void mark_ready(archive_parts::WriteItem& item);

  // Reading waits while the packing is too far behind, helping it meanwhile.
  void wait_for_room();

  std::optional<Error> failure();

  // ---- sections ----

  void on_line(std::string_view raw, bool ended);

  void note_preamble(std::string_view raw);

  void begin_section(sections::HeaderPath header);

  // The section's path is known: its record is made, an earlier one of that path dropped.
  void resolve(archive_parts::OpenSection& s);

  void drop(archive_parts::FileRecord* earlier);

  void end_section();

  // An ended section kept whole goes to the packing.
  void hand_on(std::unique_ptr<archive_parts::OpenSection> s);

  void keep_spare(std::string&& text);

  // The section's entry is begun: what it holds so far is encrypted and handed on in pieces.
  void begin_stream(archive_parts::OpenSection& s);

  // Encrypts the next piece of a streamed section (the rest of it, and the tag, when `last`)
  // and hands it to the packing threads.
  void seal_piece(archive_parts::OpenSection& s, bool last);

  // Hands the gathered short sections to a packing thread, or packs them here.
  void flush_batch(bool here);

  // Hashes, encrypts and packs short sections whole, each entry with its local header.
  void pack_small(archive_parts::WriteItem& item, const std::vector<archive_parts::SmallSection>& list, std::string_view texts_of_list,
                  const support::crypto::Bytes& k);

  void fail(Error e);

  // ---- the end ----

  support::Status write_manifest_and_directory();

  support::Status write_manifest(zip_format::EntrySizes& sizes);

  // The diff hash of every section listed, the records let go of as it is made.
  FileHashes take_hashes();
};

}  // namespace quorrel::services::diff
