// The encrypted per-file archive of a diff, built while the diff is still being read.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/diff/zip_format.hpp"

namespace quorrel::services::diff {

// Takes a diff's text in pieces as git writes it, cuts it into file sections and encrypts and
// packs each section as it arrives, so that the archive is nearly written when the diff ends.
// The archive is the one create_per_file_encrypted_zip describes: one entry per sent file in
// the order the diff names them, then "manifest.json". Used from one thread; the packing runs
// on kept threads beside it.
class DiffArchive {
 public:
  // Creates the archive file (replacing one of that name). The history and the accepted hashes
  // must outlive the archive.
  static Result<std::unique_ptr<DiffArchive>> create(
      const std::filesystem::path& path,
      const std::map<std::string, file_state::FileIntentHistory>* intent_history,
      const FileHashes* accepted_hashes);
  // The same in a file without a name in `folder`, which no other process can open.
  static Result<std::unique_ptr<DiffArchive>> create_unnamed(
      const std::filesystem::path& folder,
      const std::map<std::string, file_state::FileIntentHistory>* intent_history,
      const FileHashes* accepted_hashes);
  // An archive that was not finished is removed.
  ~DiffArchive();
  DiffArchive(const DiffArchive&) = delete;
  DiffArchive& operator=(const DiffArchive&) = delete;

  // Until the key is set, sections are kept whole and packed once it is.
  void set_key(const RepositoryKey& key);
  bool has_key() const;

  // The diff's next bytes. Fails once the archive cannot be made (it is then useless).
  support::Status add(std::string_view bytes);

  // Nothing but white space came, or nothing at all.
  bool blank() const;

  // The diff has ended: the last section, the manifest and the archive's directory are
  // written. The key must be set. Returns the diff hash of every file section, sent or not.
  // Fails with "No file diffs to process" when the text held no section but was not blank.
  Result<FileHashes> finish();

  // Once finished: the archive's descriptor, with the length and CRC of what was written; the
  // archive keeps it no longer. Empty before.
  zip_format::WrittenArchive take_written();

  struct State;

 private:
  explicit DiffArchive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorrel::services::diff
